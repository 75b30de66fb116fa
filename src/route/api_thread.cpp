#include "route/routes.h"

void Api_thread(const Call_arg&) {}
