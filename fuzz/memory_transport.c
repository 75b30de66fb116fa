/* The in-memory transport: the library's transport plugin interface with a
   script in place of a socket. See memory_transport.h. */
#include "memory_transport.h"

#include <ma_global.h>
#include <mysql.h>
#include <mysql/client_plugin.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
  RECORD_NEW_TURN = 0x01,  /* wait for the client's next packet first */
  RECORD_RAW = 0x02,       /* sent as it is: no packet header added */
  RECORD_NEW_REPLY = 0x04, /* numbered afresh: the reply to the turn's next command */
  RECORD_HEADER_BYTES = 3,
  PACKET_HEADER_BYTES = 4,
  GREETING_PROTOCOL = 10,
  CAPABILITY_SSL_HIGH_BYTE = 0x08, /* CLIENT_SSL, in the second capability byte */
};

/* The one session: the script left to play (a new connection's login first,
   then the request's), the turn being read by the client, and where the
   client's own packet stream stands. */
static struct {
  const unsigned char *login;
  size_t login_size;
  const unsigned char *login_next;
  size_t login_left;
  const unsigned char *records;
  size_t records_left;
  const unsigned char *request; /* the request's script, whole */
  size_t request_size;
  unsigned char *turn;
  size_t turn_size;
  size_t turn_capacity;
  size_t turn_read;
  int greeted;      /* the first turn went out on this connection */
  int client_wrote; /* since the last turn went out */
  unsigned char next_sequence;
  unsigned char reply_sequence; /* the number after the client's last packet */
  int peer[2];                  /* the connection's stand-in socket, both ends */
  int peer_ready;               /* a byte waits at peer[0] */
  unsigned char client_header[PACKET_HEADER_BYTES];
  size_t client_header_fill;
  size_t client_payload_left;
} session = {.peer = {-1, -1}};

static int turn_reserve(size_t more) {
  size_t capacity = session.turn_capacity ? session.turn_capacity : 256;
  unsigned char *grown;
  if (session.turn_size + more <= session.turn_capacity) return 0;
  while (capacity < session.turn_size + more) capacity *= 2;
  grown = realloc(session.turn, capacity);
  if (!grown) return -1;
  session.turn = grown;
  session.turn_capacity = capacity;
  return 0;
}

static int turn_append(const unsigned char *bytes, size_t size) {
  if (turn_reserve(size)) return -1;
  if (size) memcpy(session.turn + session.turn_size, bytes, size);
  session.turn_size += size;
  return 0;
}

/* The script being played: the login's while any of it is left. */
static const unsigned char **script_next(size_t **left) {
  if (session.login_left > 0) {
    *left = &session.login_left;
    return &session.login_next;
  }
  *left = &session.records_left;
  return &session.records;
}

/* The flags of the next record to play; 0 when there is none. */
static unsigned char next_flags(void) {
  size_t *left;
  const unsigned char **next = script_next(&left);
  return *left > 0 ? (*next)[0] : 0;
}

static size_t script_left(void) { return session.login_left + session.records_left; }

/* One record, framed unless it is raw; 1 when the script has none left. A
   record cut short by the script's end holds what is left. */
static int append_record(void) {
  unsigned char flags;
  size_t length;
  const unsigned char *payload;
  size_t *left;
  const unsigned char **next = script_next(&left);
  if (*left == 0) return 1;
  flags = (*next)[0];
  length = *left >= RECORD_HEADER_BYTES ? (size_t)(*next)[1] | (size_t)(*next)[2] << 8 : 0;
  if (*left < RECORD_HEADER_BYTES) {
    *left = 0;
    return 1;
  }
  payload = *next + RECORD_HEADER_BYTES;
  if (length > *left - RECORD_HEADER_BYTES) length = *left - RECORD_HEADER_BYTES;
  *next += RECORD_HEADER_BYTES + length;
  *left -= RECORD_HEADER_BYTES + length;
  if (flags & RECORD_NEW_REPLY) session.next_sequence = session.reply_sequence;
  if (!(flags & RECORD_RAW)) {
    const unsigned char header[PACKET_HEADER_BYTES] = {
        (unsigned char)length, (unsigned char)(length >> 8), 0, session.next_sequence++};
    if (turn_append(header, sizeof header)) return 1;
  }
  return turn_append(payload, length) ? 1 : 0;
}

/* The greeting offers no TLS: the library would hand its socket to OpenSSL,
   and there is none. Everything else of it stays as the script says. */
static void hide_tls_offer(void) {
  const unsigned char *version_end;
  size_t capability_at;
  if (session.turn_size <= PACKET_HEADER_BYTES ||
      session.turn[PACKET_HEADER_BYTES] != GREETING_PROTOCOL)
    return;
  version_end = memchr(session.turn + PACKET_HEADER_BYTES + 1, 0,
                       session.turn_size - PACKET_HEADER_BYTES - 1);
  if (!version_end) return;
  /* after the version: thread id (4), scramble (8), filler (1), capabilities (2) */
  capability_at = (size_t)(version_end - session.turn) + 1 + 4 + 8 + 1 + 1;
  if (capability_at < session.turn_size)
    session.turn[capability_at] &= (unsigned char)~CAPABILITY_SSL_HIGH_BYTE;
}

/* The next turn: the first record left, and every one after it up to the
   next that waits for the client. */
static int next_turn(void) {
  const int greeting = !session.greeted;
  session.turn_size = 0;
  session.turn_read = 0;
  if (script_left() == 0) return -1;
  if (append_record()) return -1;
  while (script_left() > 0 && !(next_flags() & RECORD_NEW_TURN))
    if (append_record()) break;
  session.greeted = 1;
  session.client_wrote = 0;
  if (greeting) hide_tls_offer();
  return 0;
}

/* Follows the client's packets, so that the server's next ones carry the
   sequence number that follows the client's last. */
static void follow_client(const unsigned char *bytes, size_t length) {
  while (length > 0) {
    if (session.client_payload_left > 0) {
      size_t skipped = length < session.client_payload_left ? length : session.client_payload_left;
      session.client_payload_left -= skipped;
      bytes += skipped;
      length -= skipped;
      continue;
    }
    session.client_header[session.client_header_fill++] = *bytes++;
    --length;
    if (session.client_header_fill == PACKET_HEADER_BYTES) {
      session.client_header_fill = 0;
      session.client_payload_left = (size_t)session.client_header[0] |
                                    (size_t)session.client_header[1] << 8 |
                                    (size_t)session.client_header[2] << 16;
      session.next_sequence = (unsigned char)(session.client_header[3] + 1);
      session.reply_sequence = session.next_sequence;
    }
  }
}

static my_bool memory_set_timeout(MARIADB_PVIO *pvio, enum enum_pvio_timeout type, int timeout) {
  pvio->timeout[type] = timeout;
  return 0;
}

static int memory_get_timeout(MARIADB_PVIO *pvio, enum enum_pvio_timeout type) {
  return pvio->timeout[type];
}

static void close_peer(void) {
  if (session.peer[0] >= 0) close(session.peer[0]);
  if (session.peer[1] >= 0) close(session.peer[1]);
  session.peer[0] = session.peer[1] = -1;
  session.peer_ready = 0;
}

/* The stand-in socket reads as ready while the server has sent bytes that
   the client has not read, as a real one would. */
static void sync_peer(void) {
  unsigned char byte = 0;
  const int unread = session.turn_read < session.turn_size;
  if (session.peer[1] < 0 || unread == session.peer_ready) return;
  if (unread ? write(session.peer[1], &byte, 1) != 1 : read(session.peer[0], &byte, 1) != 1)
    close_peer();
  else
    session.peer_ready = unread;
}

/* What the server has sent and the client not read yet; a client that waits
   for more than the script has, or reads before it has written its next
   packet, finds the connection closed. */
static ssize_t memory_read(MARIADB_PVIO *pvio, uchar *buffer, size_t length) {
  size_t available;
  (void)pvio;
  if (session.turn_read == session.turn_size) {
    if (session.greeted && !session.client_wrote) return -1;
    if (next_turn()) return -1;
    if (session.turn_size == 0) return -1;
  }
  available = session.turn_size - session.turn_read;
  if (length > available) length = available;
  memcpy(buffer, session.turn + session.turn_read, length);
  session.turn_read += length;
  sync_peer();
  return (ssize_t)length;
}

static ssize_t memory_write(MARIADB_PVIO *pvio, const uchar *buffer, size_t length) {
  (void)pvio;
  follow_client(buffer, length);
  if (length > 0) session.client_wrote = 1;
  return (ssize_t)length;
}

static int memory_wait_io_or_timeout(MARIADB_PVIO *pvio, my_bool is_read, int timeout) {
  (void)pvio;
  (void)is_read;
  (void)timeout;
  return 1;
}

static int memory_blocking(MARIADB_PVIO *pvio, my_bool block, my_bool *previous_mode) {
  (void)pvio;
  (void)block;
  if (previous_mode) *previous_mode = 1;
  return 0;
}

/* A new connection starts with the greeting: the next record of the
   script. */
static my_bool memory_connect(MARIADB_PVIO *pvio, MA_PVIO_CINFO *cinfo) {
  pvio->mysql = cinfo->mysql;
  pvio->type = cinfo->type;
  close_peer();
  /* Only kept connections are looked at; a socket handed out otherwise
     would reach OpenSSL, which would wait on it, when a damaged greeting
     still offers TLS. */
  if (session.login_size > 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, session.peer)) {
    session.peer[0] = session.peer[1] = -1;
    return 1;
  }
  /* Only the TLS layer writes to the socket itself, and no server reads it:
     its handshake fails at once instead of waiting for an answer forever. */
  shutdown(session.peer[0], SHUT_WR);
  session.login_next = session.login;
  session.login_left = session.login_size;
  /* A request run again on a fresh connection (a kept one found broken)
     meets a server that answers it from its start, as a real one would. */
  if (session.login_size > 0) {
    session.records = session.request;
    session.records_left = session.request_size;
  }
  session.greeted = 0;
  session.client_wrote = 0;
  session.next_sequence = 0;
  session.reply_sequence = 0;
  session.turn_size = 0;
  session.turn_read = 0;
  session.client_header_fill = 0;
  session.client_payload_left = 0;
  return 0;
}

static my_bool memory_close(MARIADB_PVIO *pvio) {
  (void)pvio;
  close_peer();
  return 0;
}

static int memory_nothing(MARIADB_PVIO *pvio) {
  (void)pvio;
  return 0;
}

/* A socket that the client may look at between requests: it reads as ready
   once the server has sent more than the client read (memory_transport_settle). */
static my_bool memory_get_handle(MARIADB_PVIO *pvio, void *handle) {
  (void)pvio;
  *(my_socket *)handle = session.peer[0] >= 0 ? session.peer[0] : INVALID_SOCKET;
  return 0;
}

static my_bool memory_yes(MARIADB_PVIO *pvio) {
  (void)pvio;
  return 1;
}

static my_bool memory_has_data(MARIADB_PVIO *pvio, ssize_t *data_len) {
  (void)pvio;
  if (data_len) *data_len = (ssize_t)(session.turn_size - session.turn_read);
  return session.turn_read < session.turn_size;
}

static struct st_ma_pvio_methods memory_methods = {
    memory_set_timeout,
    memory_get_timeout,
    memory_read,
    NULL, /* no asynchronous use */
    memory_write,
    NULL,
    memory_wait_io_or_timeout,
    memory_blocking,
    memory_connect,
    memory_close,
    memory_nothing, /* fast_send */
    memory_nothing, /* keepalive */
    memory_get_handle,
    memory_yes, /* is_blocking */
    memory_yes, /* is_alive */
    memory_has_data,
    memory_nothing, /* shutdown */
};

int memory_transport_install(void) {
  MYSQL *mysql = mysql_init(NULL);
  MARIADB_PVIO_PLUGIN *socket_transport;
  if (!mysql) return -1;
  socket_transport = (MARIADB_PVIO_PLUGIN *)mysql_client_find_plugin(mysql, "pvio_socket",
                                                                     MARIADB_CLIENT_PVIO_PLUGIN);
  mysql_close(mysql);
  if (!socket_transport) return -1;
  socket_transport->methods = &memory_methods;
  return 0;
}

void memory_transport_load(const unsigned char *records, size_t size) {
  memory_transport_clear();
  session.records = records;
  session.records_left = size;
}

void memory_transport_login(const unsigned char *records, size_t size) {
  session.login = records;
  session.login_size = size;
}

void memory_transport_next_request(const unsigned char *records, size_t size) {
  session.records = session.request = records;
  session.records_left = session.request_size = size;
}

void memory_transport_settle(void) { sync_peer(); }

void memory_transport_clear(void) {
  close_peer();
  free(session.turn);
  memset(&session, 0, sizeof session);
  session.peer[0] = session.peer[1] = -1;
}
