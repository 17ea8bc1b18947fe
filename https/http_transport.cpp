#include "https/http_transport.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "https/http_connection.h"
#include "https/loopback_port.h"
#include "support/event_log.h"

namespace vemo::https {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// One event log entry a minute for each refused uid, however many connections it makes.
constexpr std::chrono::minutes kRefusalLogInterval{1};
constexpr uint64_t kUnknownOwner = UINT64_MAX;
constexpr size_t kMaxRefusalsRemembered = 64;

}  // namespace

HttpTransport::HttpTransport(const TlsFiles& tls, ServerLimits limits, HttpRequestSink& sink)
    : limits_(limits),
      sink_(sink),
      budget_(std::make_shared<BodyBudget>(limits.body_memory)),
      work_(asio::make_work_guard(io_)),
      own_uid_(::geteuid()) {
  boost::system::error_code ec;
  context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  SSL_CTX* native = context_.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its record buffers back, so that a crowd of them costs little.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  context_.use_certificate_chain_file(tls.certificate_chain.string(), ec);
  if (!ec) context_.use_private_key_file(tls.private_key.string(), ssl::context::pem, ec);
  tls_ready_ = !ec && SSL_CTX_check_private_key(native) == 1;
  io_thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A failing handler must not take the whole server down; its connection is gone.
      }
    }
  });
}

HttpTransport::~HttpTransport() { Stop(); }

void HttpTransport::Stop() {
  std::call_once(stop_once_, [this] {
    asio::post(io_, [this] {
      stopping_ = true;
      for (auto& listener : listeners_) {
        boost::system::error_code ignored;
        listener.retry.cancel();
        listener.acceptor.close(ignored);
      }
      std::vector<std::shared_ptr<HttpConnection>> open;
      for (auto& [raw, weak] : open_) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
      for (auto& connection : open) connection->Close();
    });
    // With every socket closed the remaining handlers finish at once and the thread runs out
    // of work.
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  });
}

uint32_t HttpTransport::Listen(uint16_t port) {
  std::vector<tcp::acceptor> acceptors;
  if (const uint32_t status = ListenOnLoopback(io_, port, &acceptors); status != 0) return status;
  for (auto& acceptor : acceptors) {
    Accept(listeners_.emplace_back(std::move(acceptor)));
  }
  return 0;
}

void HttpTransport::Accept(Listener& listener) {
  listener.acceptor.async_accept(
      io_, [this, &listener](boost::system::error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors or the like: try again a little later instead of spinning.
          listener.retry.expires_after(kAcceptRetryDelay);
          listener.retry.async_wait([this, &listener](boost::system::error_code wait_ec) {
            if (!wait_ec && !stopping_) Accept(listener);
          });
          return;
        }
        // Not to be inherited by the programs that the process starts (see ListenOnLoopback).
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        if (!FromOwner(socket) || (open_.size() >= limits_.max_connections && !MakeRoom())) {
          boost::system::error_code ignored;
          socket.close(ignored);
        } else {
          auto connection =
              std::make_shared<HttpConnection>(*this, ++accepted_, std::move(socket), context_);
          open_.emplace(connection.get(), connection);
          connection->Start();
        }
        Accept(listener);
      });
}

bool HttpTransport::FromOwner(const tcp::socket& socket) {
  boost::system::error_code local_ec, remote_ec;
  const tcp::endpoint server = socket.local_endpoint(local_ec);
  const tcp::endpoint client = socket.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) return false;  // the client has already gone
  const PeerLookup owner = peer_owner_.Lookup(client, server);
  if (owner.result == PeerLookup::Result::kGone) return false;
  if (owner.result == PeerLookup::Result::kFound && owner.uid == own_uid_) return true;

  const uint64_t key = owner.result == PeerLookup::Result::kFound ? owner.uid : kUnknownOwner;
  const auto now = std::chrono::steady_clock::now();
  if (const auto logged = refusals_logged_.find(key);
      logged != refusals_logged_.end() && now - logged->second < kRefusalLogInterval) {
    return false;
  }
  if (refusals_logged_.size() >= kMaxRefusalsRemembered) {
    std::erase_if(refusals_logged_,
                  [now](const auto& entry) { return now - entry.second >= kRefusalLogInterval; });
  }
  refusals_logged_[key] = now;
  if (key == kUnknownOwner) {
    WriteEvent(u"Connection refused, its owner could not be found", std::nullopt, {},
               EventValueFormat::kText);
  } else {
    WriteEvent(u"Connection of another user refused", std::nullopt, static_cast<int32_t>(owner.uid),
               EventValueFormat::kDecimal);
  }
  return false;
}

bool HttpTransport::MakeRoom() {
  std::shared_ptr<HttpConnection> oldest;
  for (auto& [raw, weak] : open_) {
    auto connection = weak.lock();
    if (!connection || !connection->evictable()) continue;
    if (!oldest || connection->evictable_since() < oldest->evictable_since()) {
      oldest = std::move(connection);
    }
  }
  if (oldest) {
    oldest->Close();
    return true;
  }
  // Every connection has something under way. Bodies that come in just fast enough could hold
  // the whole table for as long as they last; the slowest of them gives way.
  const auto now = HttpConnection::Clock::now();
  std::shared_ptr<HttpConnection> slowest;
  double slowest_rate = 0;
  for (auto& [raw, weak] : open_) {
    auto connection = weak.lock();
    if (!connection || !connection->receiving_body()) continue;
    const double rate = connection->body_rate(now);
    if (!slowest || rate < slowest_rate) {
      slowest = std::move(connection);
      slowest_rate = rate;
    }
  }
  if (!slowest) return false;
  slowest->CrowdOut();
  return true;
}

void HttpTransport::Enqueue(std::shared_ptr<HttpConnection> connection) {
  sink_.Enqueue(std::move(connection));
}

void HttpTransport::OnClosed(HttpConnection* connection, RequestId id) {
  open_.erase(connection);
  sink_.OnClosed(connection, id);
}

}  // namespace vemo::https
