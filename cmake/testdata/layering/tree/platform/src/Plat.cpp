#include "platform/Plat.h"
#include "logging/Log.h"
