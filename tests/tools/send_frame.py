"""Sends one message frame to a loopback endpoint, as another program would.

Usage: send_frame.py PORT HEX_TEXT
The text is given in hexadecimal so that any bytes survive the command line.
Only the standard library is used: a 4-byte big-endian length, then the text.
"""
import socket
import sys


def main() -> int:
    port = int(sys.argv[1])
    text = bytes.fromhex(sys.argv[2])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(len(text).to_bytes(4, "big") + text)
        # Held until the listener ends it: an end already closed has no owner
        # the listener could ask the system about.
        conn.shutdown(socket.SHUT_WR)
        try:
            while conn.recv(16):
                pass
        except ConnectionResetError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
