#include "logging/Log.h"
