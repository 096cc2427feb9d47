#include "platform/window/GtkWindowSystem.h"
#include "logging/Log.h"
