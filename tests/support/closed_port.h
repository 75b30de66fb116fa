// A TCP port on 127.0.0.1 where nothing listens, for connections that must
// be refused at once.
#pragma once

// Bound by the kernel's choice, then released; throws when no port can be had.
unsigned Closed_port();
