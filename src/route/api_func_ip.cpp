#include "route/routes.h"

void Api_func_ip(const Call_arg&) {}
