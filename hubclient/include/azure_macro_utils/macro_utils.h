/* MU_ENUM_TO_STRING(ENUM_TYPE, value): the name of an enum value of the client's headers as text
   ("IOTHUB_CLIENT_OK"), for a program's log lines; "NULL" for a value outside the enum. */
#ifndef MACRO_UTILS_H
#define MACRO_UTILS_H

#define MU_ENUM_TO_STRING(enumName, enumValue) enumName##_ToString(enumValue)

#endif
