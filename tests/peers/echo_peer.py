"""Loopback echo peer for the socket tests: TCP, UDP and TLS on 127.0.0.1, ephemeral ports.

Prints one line "tcp=P udp=P [tls=P] [tlswrong=P]" once listening, then serves until killed.
A TCP or TLS connection reads lines:
  PING          answers "PONG\n"
  ECHO text     answers "text\n"
  CLOSE         closes the connection
  SILENT        reads and drops everything from then on, answering nothing
  COUNT n       reads n more bytes slowly, then answers "GOT n\n"
  anything else is sent back as it came.
A UDP datagram is sent back to its sender.
"""
import argparse
import asyncio
import ssl
import sys


async def serve(reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            word = line.strip()
            if word == b"PING":
                writer.write(b"PONG\n")
            elif word.startswith(b"ECHO "):
                writer.write(word[5:] + b"\n")
            elif word == b"CLOSE":
                break
            elif word == b"SILENT":
                while await reader.read(65536):
                    pass
                break
            elif word.startswith(b"COUNT "):
                want = int(word[6:])
                got = 0
                while got < want:
                    chunk = await reader.read(min(16384, want - got))
                    if not chunk:
                        break
                    got += len(chunk)
                    await asyncio.sleep(0.001)
                writer.write(b"GOT %d\n" % got)
            else:
                writer.write(line)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


class Datagrams(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


def context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--wrongcert")
    parser.add_argument("--wrongkey")
    args = parser.parse_args()
    ports = []
    tcp = await asyncio.start_server(serve, "127.0.0.1", 0)
    ports.append("tcp=%d" % tcp.sockets[0].getsockname()[1])
    loop = asyncio.get_running_loop()
    udp, _ = await loop.create_datagram_endpoint(Datagrams, local_addr=("127.0.0.1", 0))
    ports.append("udp=%d" % udp.get_extra_info("sockname")[1])
    servers = [tcp]
    if args.cert:
        tls = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context(args.cert, args.key))
        ports.append("tls=%d" % tls.sockets[0].getsockname()[1])
        servers.append(tls)
    if args.wrongcert:
        wrong = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context(args.wrongcert, args.wrongkey))
        ports.append("tlswrong=%d" % wrong.sockets[0].getsockname()[1])
        servers.append(wrong)
    print(" ".join(ports), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
