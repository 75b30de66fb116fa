#include "route/routes.h"

void Api_recent_change(const Call_arg&) {}
