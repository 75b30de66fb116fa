#include "route/routes.h"

void Api_w_raw(const Call_arg&) {}
