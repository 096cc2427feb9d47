#pragma once
#include "platform/Plat.h"
