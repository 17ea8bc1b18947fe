#pragma once

// Programs run as another uid (nobody, or daemon) with setpriv, for the tests that show what
// another local user gets from the server. Only root can switch uids: the tests skip otherwise.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vemo::test {

inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kDaemon = 1;

inline bool CanRunAsAnotherUser() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 &&
         ::access("/usr/bin/python3", X_OK) == 0 && ::access("/usr/bin/curl", X_OK) == 0;
}

inline std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=65534",    "--clear-groups",
                                   "/usr/bin/env",     "-i"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// A program of another user, its standard output read through a pipe; killed with the object.
class OtherUserProcess {
 public:
  OtherUserProcess(uid_t uid, std::vector<std::string> argv) {
    const std::vector<std::string> full = AsUser(uid, std::move(argv));
    std::vector<char*> args;
    for (const auto& arg : full) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~OtherUserProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  // Everything it writes until it ends, or until the timeout.
  std::string Output(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd poll_fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) != 1) break;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      if (stop_at_newline_ && text.find('\n') != std::string::npos) break;
    }
    return text;
  }
  // The first line it writes ("" when none comes within the timeout).
  std::string FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    stop_at_newline_ = true;
    std::string text = Output(timeout);
    stop_at_newline_ = false;
    return text.substr(0, text.find('\n'));
  }
  // Waits for the end; its exit code, or -1.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool stop_at_newline_ = false;
};

struct OtherUserResult {
  int exit_code = -1;
  std::string output;
};

// Runs a program as another user to its end.
inline OtherUserResult RunAsOtherUser(uid_t uid, std::vector<std::string> argv) {
  OtherUserProcess process(uid, std::move(argv));
  OtherUserResult result;
  result.output = process.Output();
  result.exit_code = process.Wait();
  return result;
}

// curl with no configuration, the certificate not checked (another user cannot read ours);
// extra arguments before the URL.
inline std::vector<std::string> Curl(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-q", "-sk", "--max-time", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return argv;
}

// A Python client that connects from an IPv6 socket to the IPv4-mapped loopback address, sends
// the first bytes of a TLS hello and prints how many bytes came back before the end.
inline std::vector<std::string> MappedClient(uint16_t port) {
  return {"/usr/bin/python3", "-c",
          "import socket\n"
          "s = socket.socket(socket.AF_INET6)\n"
          "s.settimeout(5)\n"
          "s.connect(('::ffff:127.0.0.1', " +
              std::to_string(port) +
              "))\n"
              "s.sendall(b'\\x16\\x03\\x01\\x00\\x05hello')\n"
              "try:\n"
              "    got = s.recv(100)\n"
              "except ConnectionResetError:\n"
              "    got = b''\n"
              "print('got', len(got))\n"};
}

// A Python program that listens on the port at each address (or, with listen false, binds
// there without SO_REUSEADDR and does not listen) and prints "ready".
inline std::vector<std::string> Listener(uint16_t port, std::vector<std::string> addresses,
                                         bool listen = true) {
  std::string script =
      "import socket, signal, time\n"
      "held = []\n"
      "for address in [";
  for (const auto& address : addresses) script += "'" + address + "', ";
  script +=
      "]:\n"
      "    s = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET)\n"
      "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, " +
      std::string(listen ? "1" : "0") +
      ")\n"
      "    if ':' in address:\n"
      "        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, address != '::')\n"
      // Without SO_REUSEADDR the bind fails while connections of earlier tests on the port
      // linger in TIME-WAIT (up to a minute): wait for them to go.
      "    for attempt in range(150):\n"
      "        try:\n"
      "            s.bind((address, " +
      std::to_string(port) +
      "))\n"
      "            break\n"
      "        except OSError as e:\n"
      "            if e.errno != 98 or attempt == 149: raise\n"
      "            time.sleep(0.5)\n"
      "    if " +
      std::string(listen ? "True" : "False") +
      ":\n"
      "        s.listen()\n"
      "    held.append(s)\n"
      "print('ready', flush=True)\n"
      "signal.pause()\n";
  return {"/usr/bin/python3", "-c", script};
}

}  // namespace vemo::test
