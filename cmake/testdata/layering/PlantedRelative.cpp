// Planted into the real tree's record as a file of logging/: a path beside it that climbs into pamsdk.
#include "../../../pamsdk/include/pamsdk/SharedMutex.h"
