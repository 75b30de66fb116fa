#include "route/routes.h"

void Api_w_random(const Call_arg&) {}
