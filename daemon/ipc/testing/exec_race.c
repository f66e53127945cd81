/* A program of the tests that connects to a socket and then runs another program in its own
 * place, as an unsigned program of a user would to pass for a signed one:
 *
 *   exec_race SOCKET PROGRAM kept|child
 *
 * It connects to SOCKET and forks. The parent then runs PROGRAM (with SOCKET as its only
 * argument), so the process that connected is PROGRAM from then on. The child keeps the
 * connected socket, waits until PROGRAM runs, and hands the socket over descriptor 3 (a Unix
 * socket of the test's) to whoever speaks on it; then it waits for descriptor 3 to close.
 *
 *   kept    the socket survives the exec: PROGRAM holds it as well
 *   child   the socket is close-on-exec: only the child holds it
 *
 * Exit codes: 2 usage, 3 the connect failed, 4 the fork failed, 5 the hand-over failed, 127
 * PROGRAM couldn't be run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int SendDescriptor(int over, int fd) {
  char byte = 'S';
  struct iovec iov = {&byte, 1};
  union {
    char buffer[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg = {0};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buffer;
  msg.msg_controllen = sizeof control.buffer;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(over, &msg, 0) == 1 ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int kept = strcmp(argv[3], "kept") == 0;
  if (!kept && strcmp(argv[3], "child") != 0) return 2;

  int fd = socket(AF_UNIX, SOCK_STREAM | (kept ? 0 : SOCK_CLOEXEC), 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 3;

  /* Closed by the parent's exec once PROGRAM is the process's image. */
  int ran[2];
  if (pipe2(ran, O_CLOEXEC) != 0) return 4;
  pid_t child = fork();
  if (child < 0) return 4;
  if (child > 0) {
    close(ran[0]);
    close(3);
    char* args[] = {argv[2], argv[1], NULL};
    execv(argv[2], args);
    return 127;
  }
  close(ran[1]);
  char byte;
  while (read(ran[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (SendDescriptor(3, fd) != 0) return 5;
  while (read(3, &byte, 1) > 0 || errno == EINTR) {
  }
  return 0;
}
