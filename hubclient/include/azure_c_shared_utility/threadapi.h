/* Pause of the calling thread. */
#ifndef THREADAPI_H
#define THREADAPI_H

#ifdef __cplusplus
extern "C" {
#endif

void ThreadAPI_Sleep(unsigned int milliseconds);

#ifdef __cplusplus
}
#endif

#endif
