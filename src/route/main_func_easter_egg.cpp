#include "route/routes.h"

void Main_func_easter_egg() {}
