/* The C contract between the program and the outside signing modules, ours or a vendor's: the
 * entry points of libAvCryptMail.so and libFCP.so as the program looks them up and calls them.
 * Results are 32-bit result codes (0 is success); a module fills what it is given and no more.
 * Plain C, so that a module written in C builds against it as well. */
#ifndef VEMO_OS_MODULE_CONTRACT_H_
#define VEMO_OS_MODULE_CONTRACT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t AvCmHandle; /* an opaque login handle; 0 means none */

/* libAvCryptMail.so */
typedef int32_t (*AvCmInitFn)(uint32_t mode); /* 1 at start, 2 at unload */
typedef int32_t (*AvCmInitExFn)(void);        /* exported, never called */
typedef int32_t (*AvCmLoginFn)(const void* reserved1, const void* reserved2, AvCmHandle* handle,
                               int32_t flags);
typedef int32_t (*AvCmLogoutFn)(AvCmHandle handle, int32_t flags);
typedef int32_t (*AvCmSignFn)(void); /* only its address is used: sign_Avest's first argument */

/* libFCP.so; signature_length is the capacity in and the bytes written out. */
typedef int32_t (*SignAvestFn)(void* av_cm_sign, AvCmHandle handle, const uint8_t* document,
                               uint32_t document_length, uint8_t* signature,
                               int32_t* signature_length, uint32_t flags);
typedef int32_t (*SignEnigmaFn)(const char* observer_folder, const char* temp_file_path,
                                const char* password);

#ifdef __cplusplus
}
#endif

#endif /* VEMO_OS_MODULE_CONTRACT_H_ */
