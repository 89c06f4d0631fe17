/* libmodbus's own TCP client against vortan-host serve, left at its default
 * unit id (0xFF, MODBUS_TCP_SLAVE), as an integrator's program that never
 * calls modbus_set_slave would be. Usage: libmodbus_client PORT
 *
 * Reads the discrete inputs, the input registers 0-3 and the counter
 * register, writes AO0 and coil 5 and reads them back, and prints one line
 * per answer for the test to check; exit code 0 when every call succeeded. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <modbus.h>

static int failed(const char* what) {
    printf("%s failed: %s\n", what, modbus_strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: libmodbus_client PORT\n");
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    if (ctx == NULL) return failed("modbus_new_tcp");
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) return failed("modbus_connect");
    printf("unit %d\n", modbus_get_slave(ctx));

    int rc = 0;
    uint8_t bits[16];
    if (modbus_read_input_bits(ctx, 0, 16, bits) != 16) {
        rc |= failed("read discrete inputs");
    } else {
        unsigned word = 0;
        for (int i = 0; i < 16; ++i) word |= (unsigned)(bits[i] != 0) << i;
        printf("discrete inputs 0x%04X\n", word);
    }
    uint16_t regs[4];
    if (modbus_read_input_registers(ctx, 0, 4, regs) != 4) {
        rc |= failed("read input registers");
    } else {
        printf("input registers %u %u %u %u\n", regs[0], regs[1], regs[2], regs[3]);
    }
    if (modbus_read_registers(ctx, 16, 1, regs) != 1) {
        rc |= failed("read counter");
    } else {
        printf("counter %u\n", regs[0]);
    }
    if (modbus_write_register(ctx, 0, 1234) != 1) rc |= failed("write AO0");
    if (modbus_write_bit(ctx, 5, 1) != 1) rc |= failed("write coil 5");
    if (modbus_read_registers(ctx, 0, 2, regs) != 2) {
        rc |= failed("read AO0 AO1");
    } else {
        printf("holding registers %u %u\n", regs[0], regs[1]);
    }
    if (modbus_read_bits(ctx, 0, 16, bits) != 16) {
        rc |= failed("read coils");
    } else {
        unsigned word = 0;
        for (int i = 0; i < 16; ++i) word |= (unsigned)(bits[i] != 0) << i;
        printf("coils 0x%04X\n", word);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return rc;
}
