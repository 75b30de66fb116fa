/* An in-memory stand-in for the MySQL client's socket transport: the server's
   side of a session is played from a script of records, each sent when the
   client has written its next packet. The record format is in
   fuzz/README.md. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the in-memory methods in the place of the socket transport's, so that
   every connection from now on reaches the script instead of the network.
   Call after mysql_library_init(); 0 on success. */
int memory_transport_install(void);

/* The server's side of the next sessions: `records` must stay valid until
   memory_transport_clear(). */
void memory_transport_load(const unsigned char *records, size_t size);

/* Forgets the script and frees what the session kept. */
void memory_transport_clear(void);

#ifdef __cplusplus
}
#endif
