#include "platform/Plat.h"
#include "logging/testing/Fake.h"
