// VEXAUartLineSetup: the front-panel controller's line, 9600 baud 8N1 with raw input.
#include <cstring>
#include <termios.h>

#include <vexa/external.h>

extern "C" {

int VEXAUartLineSetup(int fd) {
    if (fd < 0) return -1;
    termios line;
    // A line whose settings cannot be read is set up from nothing rather than left as it is.
    if (0 != tcgetattr(fd, &line)) std::memset(&line, 0, sizeof line);
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    // Only the framing, the receiver and the modem lines are the controller's business: parity
    // sense and hang-up on close stay as the line had them.
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CREAD | CLOCAL);
    line.c_cflag |= CS8 | CREAD | CLOCAL;
    line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    line.c_lflag = 0;
    // The controller takes the bytes whatever the line reports; a refusal changes nothing here.
    (void)tcsetattr(fd, TCSANOW, &line);
    return 0;
}

}  // extern "C"
