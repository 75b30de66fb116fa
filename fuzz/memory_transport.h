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

/* For requests in sequence on kept connections (mysql_session_fuzz): every
   new connection plays `records` first (greeting, login, session set-up),
   then the request's script. Both must stay valid while they are played. */
void memory_transport_login(const unsigned char *records, size_t size);

/* The script of the next request, played on the open connection (after the
   login on a new one); what the client left unread of the last turn stays.
   A connection opened during the request plays the login, then the
   request's script from its start. */
void memory_transport_next_request(const unsigned char *records, size_t size);

/* The connection's socket reads as ready whenever the server has sent more
   than the client read, as a real one would; this makes sure of it between
   requests. */
void memory_transport_settle(void);

/* Forgets the script and frees what the session kept. */
void memory_transport_clear(void);

#ifdef __cplusplus
}
#endif
