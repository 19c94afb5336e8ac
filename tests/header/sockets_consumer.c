/* sockets_consumer.c - a program that uses BSD sockets and the library
 * together: it listens on 127.0.0.1 with the C library's socket calls, a
 * child process answers as a tiny SMTP server, and the library connects,
 * greets and quits. The whole exchange is bounded by an alarm. */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fvmail32.h>

#include <stdio.h>
#include <string.h>

/* Reads one line of the client (at most sizeof line - 1 bytes). */
static int ReadLine(int fd, char *line, size_t cb)
{
    size_t n = 0;
    while (n + 1 < cb) {
        ssize_t got = recv(fd, line + n, 1, 0);
        if (got <= 0)
            return -1;
        if (line[n++] == '\n')
            break;
    }
    line[n] = '\0';
    return (int)n;
}

static void Reply(int fd, const char *text)
{
    if (send(fd, text, strlen(text), 0) < 0)
        _exit(3);
}

static int Serve(int listener)
{
    char line[512];
    int fd = accept(listener, NULL, NULL);
    if (fd < 0)
        return 1;
    Reply(fd, "220 sockets.test ready\r\n");
    while (ReadLine(fd, line, sizeof line) > 0) {
        if (strncmp(line, "QUIT", 4) == 0) {
            Reply(fd, "221 bye\r\n");
            break;
        }
        Reply(fd, "250 sockets.test\r\n");
    }
    close(fd);
    return 0;
}

int main(void)
{
    struct sockaddr_in address;
    socklen_t cbAddress = sizeof(address);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof(address)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &cbAddress) != 0) {
        perror("listener");
        return 1;
    }
    alarm(30);
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0)
        _exit(Serve(listener));
    close(listener);

    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    int ok = 0;
    if (SmtpInitializeA(NULL, NULL)) {
        INT hClient = SmtpConnectA(dotted, ntohs(address.sin_port), 10);
        if (hClient != INVALID_CLIENT) {
            ok = SmtpGetSocket(hClient) != INVALID_SOCKET && SmtpHelloA(hClient, "consumer.test") == 250;
            SmtpDisconnect(hClient);
        }
        if (!ok)
            fprintf(stderr, "the library failed with %d\n", SmtpGetLastError());
        SmtpUninitialize();
    }
    int status = 0;
    waitpid(child, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("%s\n", ok ? "sent through the library beside BSD sockets" : "failed");
    return ok ? 0 : 1;
}
