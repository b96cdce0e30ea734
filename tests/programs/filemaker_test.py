#!/usr/bin/env python3
"""The FileMaker connectors end to end: the server starts with both connector modules in its module
folder; the administrator names the stand-in FileMaker server as their host and opens its databases;
pages through the stand-in connector then run actions on both interfaces, and no secret reaches the
console."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import harness
from harness import check

SERVER, CONNECTOR, XML_MODULE, RAW_MODULE, STUB, FIXTURE = sys.argv[1:7]
SOURCES = ("FMServerAdvancedDataSource", "FMRemoteDataSource")


def start_stub(folder):
    port_file = os.path.join(folder, "fmstub.port")
    proc = subprocess.Popen([sys.executable, STUB, "--fixture", FIXTURE, "--port", "0", "--port-file", port_file])
    deadline = time.time() + 30
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.time() > deadline:
            raise RuntimeError("the stand-in FileMaker server did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return proc, int(f.read())


def install_modules(srv):
    folder = os.path.join(srv.folder, "OrvikModules")
    os.makedirs(folder)
    for module in (XML_MODULE, RAW_MODULE):
        shutil.copy(module, folder)


def sql(statement):
    return "[inline: -database='orvik_internal', -sql=\"%s\"][error_code][/inline]" % statement


def setup_page(port):
    hosts = "".join(sql("INSERT INTO security_datasource_hosts (id_datasource,name,port,username,password,enabled) "
                        "SELECT id,'127.0.0.1','%d','admin','host-pw','Y' FROM security_datasources "
                        "WHERE name='%s'" % (port, source)) for source in SOURCES)
    reload = "".join("[_datasource_reload: '%s']" % source for source in SOURCES)
    open_all = (sql("UPDATE security_datasource_databases d JOIN security_datasources s ON d.id_datasource=s.id "
                    "SET d.enabled='Y', d.alias=IF(s.name='FMRemoteDataSource', CONCAT('r', d.name), NULL)"))
    return hosts + reload + open_all + reload


LIST = ("[inline: -database='Shop', -table='Items', -findall, -sortfield='Title']"
        "[records][field: 'Title'] [/records]|[value_list: 'Colors'][valuelistitem][checked];[/value_list][/inline]"
        " [inline: -database='rShop', -table='Items', -search, 'Title'='desk'][found_count] [field: 'Notes']"
        "[portal: 'Orders'] [field: 'Orders::Item'][/portal][/inline]"
        " [inline: -database='Shop', -table='Items', -search, 'Title'='none'][error_code][/inline]")


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


def main():
    work = tempfile.mkdtemp(prefix="orvik-fmstub-")
    stub, port = start_stub(work)
    try:
        with harness.Server(SERVER, CONNECTOR, prefix="orvik-filemaker-", prepare=install_modules,
                            pages={"setup.orvik": setup_page(port), "list.orvik": LIST}) as srv:
            console = srv.console()
            for name in ("fmxml_connector.so", "fmremote_connector.so"):
                check('Module "%s" loaded successfully.' % name in console, "%s loaded:\n%s" % (name, console))
            password = srv.admin_password()
            if not check(password, "the administrator's password:\n" + srv.console()):
                return
            admin = ("--user=ADMINISTRATOR", "--pass=" + password)
            got = body_of(srv.answer("--path=/setup.orvik", *admin))
            check(got == "000", "the hosts are added and the databases opened: %r" % got)
            got = body_of(srv.answer("--path=/list.orvik", *admin))
            check(got == "Chair &amp; Co Desk Lamp |Red;Greenchecked;Blue; 1 oak leg -1728",
                  "actions on both interfaces: %r" % got)
            console = srv.console()
            for secret in ("host-pw", "clerk-pw", "Authorization"):
                check(secret not in console, "%s is not in the console:\n%s" % (secret, console))
    finally:
        stub.terminate()
        stub.wait()
        shutil.rmtree(work, ignore_errors=True)
    harness.finish()


if __name__ == "__main__":
    main()
