/* A bare libmodbus TCP server with the map vortan-host serves (16 coils, 16
 * discrete inputs, 17 holding registers, 16 input registers), on one
 * thread, without a card, a module or a log: the yardstick that
 * gateway-bench measures vortan-host serve against. It listens on
 * 127.0.0.1 on a free port, prints "port N" and serves until SIGTERM. */
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t Stop = 0;

static void OnTerm(int sig) {
    (void)sig;
    Stop = 1;
}

int main(void) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t* map = modbus_mapping_new(16, 16, 17, 16);
    if (ctx == NULL || map == NULL) return 1;
    for (int i = 0; i < 16; ++i) map->tab_input_registers[i] = (uint16_t)(100 * i);
    map->tab_registers[16] = 0x7FFF;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 8) != 0) return 1;
    socklen_t length = sizeof a;
    getsockname(listener, (struct sockaddr*)&a, &length);
    printf("port %d\n", ntohs(a.sin_port));
    fflush(stdout);

    struct sigaction term;
    memset(&term, 0, sizeof term);
    term.sa_handler = OnTerm;
    sigaction(SIGTERM, &term, NULL);
    signal(SIGPIPE, SIG_IGN);

    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int top = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!Stop) {
        fd_set ready = all;
        if (select(top + 1, &ready, NULL, NULL, NULL) < 0) continue;
        for (int fd = 0; fd <= top; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listener) {
                int client = accept(listener, NULL, NULL);
                if (client < 0) continue;
                setsockopt(client, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
                FD_SET(client, &all);
                if (client > top) top = client;
                continue;
            }
            modbus_set_socket(ctx, fd);
            int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
