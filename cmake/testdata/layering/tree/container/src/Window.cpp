#include "platform/window/GtkWindowSystem.h"
#include "logging/Log.h"
#include "../../logging/testing/include/logging/testing/Fake.h"
