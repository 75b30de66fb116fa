#include "route/routes.h"

void Api_search(const Call_arg&) {}
