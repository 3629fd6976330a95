// The std::regex instances that regex_instances.h declares extern for every test source.
#include "regex_instances.h"

#ifdef HARNESS_REGEX_INSTANCES
HARNESS_REGEX_INSTANCES()
#endif
