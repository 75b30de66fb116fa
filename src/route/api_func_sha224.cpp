#include "route/routes.h"

void Api_func_sha224(const Call_arg&) {}
