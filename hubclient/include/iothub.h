/* Process-wide set-up and tear-down of the client's platform layer. */
#ifndef IOTHUB_H
#define IOTHUB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 on success. */
int IoTHub_Init(void);
void IoTHub_Deinit(void);

#ifdef __cplusplus
}
#endif

#endif
