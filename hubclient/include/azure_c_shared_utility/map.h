/* A message's application properties as a map of texts (IoTHubMessage_Properties). */
#ifndef MAP_H
#define MAP_H

#include <stddef.h>

#include "azure_macro_utils/macro_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MAP_RESULT_TAG {
  MAP_OK = 0,
  MAP_ERROR = 1,
  MAP_INVALIDARG = 2,
  MAP_KEYEXISTS = 3,
  MAP_KEYNOTFOUND = 4,
  MAP_FILTER_REJECT = 5
} MAP_RESULT;

typedef struct MAP_HANDLE_DATA_TAG* MAP_HANDLE;

/* Every key and value, in the order first set: (*keys)[i] and (*values)[i], i < *count. The arrays
   stay valid until the map changes or its message is destroyed. */
MAP_RESULT Map_GetInternals(MAP_HANDLE handle, const char* const** keys, const char* const** values, size_t* count);

/* Adds or replaces (the rules of IoTHubMessage_SetProperty: MAP_INVALIDARG otherwise). */
MAP_RESULT Map_AddOrUpdate(MAP_HANDLE handle, const char* key, const char* value);

/* The value of a key; null when there is none. */
const char* Map_GetValueFromKey(MAP_HANDLE handle, const char* key);

const char* MAP_RESULT_ToString(MAP_RESULT value);

#ifdef __cplusplus
}
#endif

#endif
