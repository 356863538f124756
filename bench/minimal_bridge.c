/* halvren-minimal: the least a bridge can do, as the limit the real one is held against in
 * bench/side_by_side.py. Never installed.
 *
 *   halvren-minimal DEVICE
 *       Identifies the meter on DEVICE, listens on 127.0.0.1 (a port of the system's choice),
 *       prints "port=N" and serves one client at a time until SIGTERM.
 *
 * Per command: *IDN? from the identity read at start; TRIG:POS? with one opView exchange;
 * WAV:DATA? with the full-capture transfer (opView, opCaptureInfo, the blocks, both CRCs) and
 * channel 1 as a definite-length block. Any other query answers NAN. A line is read with one
 * recv, a reply written with one send, an exchange is one write and a read per piece of the
 * reply, its payload copied out with memcpy: reads block in the kernel with the port's own
 * timeout (VMIN 0, VTIME 15: the first byte within 1.5 s), so each is one system call, with no
 * poll before it. No peer check, no error queue, no path completion, no log: nothing but the
 * work itself. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

enum { opIdentify = 1, opView = 3, opCaptureInfo = 17, opCaptureRead = 18 };

static int port;             /* the meter's device */
static uint8_t in[4096];     /* reply bytes not yet taken */
static size_t inAt, inEnd;
static uint8_t record[160 + 2 * 65536];

static void die(const char *what) {
  perror(what);
  exit(1);
}

static uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The next `size` reply bytes, copied a read's worth at a time. */
static int bytesIn(uint8_t *out, size_t size) {
  while (size > 0) {
    if (inAt == inEnd) {
      ssize_t n = read(port, in, sizeof in); /* 0: no byte within VTIME */
      if (n <= 0) return -1;
      inAt = 0;
      inEnd = (size_t)n;
    }
    size_t k = inEnd - inAt < size ? inEnd - inAt : size;
    memcpy(out, in + inAt, k);
    inAt += k;
    out += k;
    size -= k;
  }
  return 0;
}

/* One exchange; the reply payload's length, or -1. */
static int exchange(uint8_t opcode, const uint8_t *payload, size_t size, uint8_t *reply) {
  uint8_t frame[16] = {'H', 'V', 1, opcode, (uint8_t)size, (uint8_t)(size >> 8)};
  memcpy(frame + 6, payload, size);
  if (write(port, frame, 6 + size) != (ssize_t)(6 + size)) return -1;
  uint8_t b, prev = 0;
  for (;;) {
    if (bytesIn(&b, 1)) return -1;
    if (prev == 'H' && b == 'V') break;
    prev = b;
  }
  uint8_t head[4];
  if (bytesIn(head, sizeof head)) return -1;
  size_t length = (size_t)head[2] | (size_t)head[3] << 8;
  if (head[0] != 1 || head[1] != (opcode | 0x80) || length > 1024) return -1;
  if (bytesIn(reply, length)) return -1;
  return (int)length;
}

/* Channel 1 of a full capture as a block, into out; its length, or 0 (NAN). */
static size_t capture(uint8_t *out) {
  uint8_t r[1024];
  if (exchange(opView, NULL, 0, r) < 19) return 0;
  if (exchange(opCaptureInfo, NULL, 0, r) != 5 || r[0] != 0) return 0;
  uint32_t size = le32(r + 1);
  if (size < 161 || size > sizeof record) return 0;
  for (uint32_t offset = 0; offset < size;) {
    uint32_t count = size - offset < 1019 ? size - offset : 1019;
    uint8_t req[6] = {(uint8_t)offset,       (uint8_t)(offset >> 8), (uint8_t)(offset >> 16),
                      (uint8_t)(offset >> 24), (uint8_t)count,         (uint8_t)(count >> 8)};
    int n = exchange(opCaptureRead, req, sizeof req, r);
    if (n == 1 && r[0] == 3 && offset == 0) continue;
    if (n != (int)count + 5 || r[0] != 0 || le32(r + 1) != offset) return 0;
    memcpy(record + offset, r + 5, count);
    offset += count;
  }
  if (crc32(0, record + 160, size - 160) != le32(record + 152)) return 0;
  if (crc32(0, record, 156) != le32(record + 156)) return 0;
  uint32_t samples = le32(record + 16);
  size_t stride = record[50] == 3 ? 2 : 1;
  if (samples > 65536 || 160 + stride * samples > size) return 0;
  size_t k = (size_t)sprintf((char *)out, "#%u%u", (unsigned)snprintf(NULL, 0, "%u", samples),
                             samples);
  for (uint32_t i = 0; i < samples; ++i) out[k++] = record[160 + stride * i] ^ 0x80;
  out[k++] = '\n';
  return k;
}

static char idn[256];
static uint8_t reply[65600];

/* The reply to one command, or 0 bytes. */
static size_t command(const char *c) {
  if (strcmp(c, "*IDN?") == 0) {
    size_t n = strlen(idn);
    memcpy(reply, idn, n);
    return n;
  }
  if (strcmp(c, "TRIG:POS?") == 0) {
    uint8_t v[1024];
    if (exchange(opView, NULL, 0, v) >= 19) return (size_t)sprintf((char *)reply, "%u\n", v[18]);
  } else if (strcmp(c, "WAV:DATA?") == 0) {
    size_t n = capture(reply);
    if (n) return n;
  }
  if (c[0] && c[strlen(c) - 1] == '?') {
    memcpy(reply, "NAN\n", 4);
    return 4;
  }
  return 0;
}

static int sendAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void serve(int fd) {
  static char line[8192];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, line + have, sizeof line - 1 - have, 0);
    if (n <= 0) return;
    have += (size_t)n;
    char *from = line, *lf;
    while ((lf = memchr(from, '\n', have - (size_t)(from - line))) != NULL) {
      *lf = 0;
      if (lf > from && lf[-1] == '\r') lf[-1] = 0;
      for (char *piece = from, *semi;; piece = semi + 1) {
        semi = strchr(piece, ';');
        if (semi) *semi = 0;
        size_t r = command(piece);
        if (r && sendAll(fd, reply, r)) return;
        if (!semi) break;
      }
      from = lf + 1;
    }
    have -= (size_t)(from - line);
    memmove(line, from, have);
    if (have == sizeof line - 1) return;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: halvren-minimal DEVICE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  port = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (port < 0) die("open");
  struct termios tio;
  if (tcgetattr(port, &tio) != 0) die("tcgetattr");
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 15; /* tenths of a second */
  if (tcsetattr(port, TCSANOW, &tio) != 0) die("tcsetattr");
  tcflush(port, TCIFLUSH);

  uint8_t id[1025];
  int n = exchange(opIdentify, NULL, 0, id);
  if (n < 0) die("identify");
  id[n] = 0;
  char product[64], model[64], firmware[64];
  if (sscanf((char *)id, "%63s %63s %63s", product, model, firmware) != 3) die("identity");
  snprintf(idn, sizeof idn, "Halvren,%s,,%s\n", model, firmware);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof a;
  if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 8) ||
      getsockname(listener, (struct sockaddr *)&a, &len))
    die("listen");
  printf("port=%u\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(fd);
    close(fd);
  }
}
