// Planted into the real tree's record as a file of outside/: a module manager that reaches into the container.
#include "container/LumerisImpl.h"
#include "modulesdk/ModuleFunctions.h"
