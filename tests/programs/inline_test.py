#!/usr/bin/env python3
"""Inline database actions through the server program and the stand-in connector: the administrator
makes a table of the site's database with an SQL action, pages search it and show its rows, the tags read
a request's own action outside any inline, a visitor without rights is refused while the body runs, and a form
value is stored as its text or refused, never with a substitute."""
import sys

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]

MAKE = ("[inline: -database='site', -sql='CREATE TABLE pets (id INT AUTO_INCREMENT PRIMARY KEY, "
        "name VARCHAR(20) NOT NULL, kind ENUM(\\'cat\\',\\'dog\\') NOT NULL)'][error_code][/inline] "
        "[inline: -database='site', -sql=\"INSERT INTO pets (name, kind) VALUES ('Rex','dog'),('Tom','cat'),"
        "('Max & Co','dog')\"][error_code][/inline]")

LIST = ("[inline: -database='site', -table='pets', -search, 'kind'='dog', -sortfield='name', -inlinename='dogs']"
        "[found_count]:[records][field: 'name'] [/records][/inline]"
        "|[records: -inlinename='dogs'][record_count]=[field: 'kind'] [/records]"
        "|[inline: -database='site', -table='pets', -findall, -sortfield='id', -maxrecords=1]"
        "[value_list: 'kind'][valuelistitem][checked];[/value_list] [option: 'kind', -encodenone][/inline]")

VISITOR = "[inline: -database='site', -table='pets', -findall]body [error_code] [found_count][/inline]"

# A latin1 table of the default encoding and a utf8mb4 one whose encoding is UTF-8.
ENC_MAKE = ("[inline: -database='site', -sql='CREATE TABLE notes_l (id INT AUTO_INCREMENT PRIMARY KEY, name "
            "VARCHAR(40)); CREATE TABLE notes_u (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40)) CHARACTER SET "
            "utf8mb4'][error_code][/inline] [inline: -database='orvik_internal', -sql=\"INSERT INTO "
            "security_database_tables (id_database,name,enabled,encoding) VALUES (3,'notes_u','Y','UTF-8')\"]"
            "[error_code][/inline]")
ENC_ADD = ("[inline: -database='site', -table=(action_param: 'table'), -add, 'name'=(action_param: 'name')]"
           "[error_code] [error_msg][/inline]")
ENC_HEX = ("[inline: -database='site', -sql='SELECT HEX(name) AS h FROM notes_l'][records][field: 'h'] [/records]"
           "[/inline]|[inline: -database='site', -sql='SELECT HEX(name) AS h FROM notes_u'][records][field: 'h'] "
           "[/records][/inline]")

# Outside an inline the tags read the request's own action (not run: the site is in no classic mode).
OWN = "[orvik_currentaction] [database_name] [table_name] [search_args][search_fielditem]=[search_valueitem][/search_args]"


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


def main():
    with harness.Server(SERVER, CONNECTOR, pages={"make.orvik": MAKE, "list.orvik": LIST,
                                                  "visitor.orvik": VISITOR, "own.orvik": OWN,
                                                  "enc_make.orvik": ENC_MAKE, "enc_add.orvik": ENC_ADD,
                                                  "enc_hex.orvik": ENC_HEX}) as srv:
        password = srv.admin_password()
        if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
            return
        admin = ("--user=ADMINISTRATOR", "--pass=" + password)
        got = body_of(srv.answer("--path=/make.orvik", *admin))
        check(got == "0 0", "the administrator makes and fills a table: %r" % got)

        got = body_of(srv.answer("--path=/list.orvik", *admin))
        check(got == "2:Max &amp; Co Rex |1=dog 2=dog |cat;dogchecked; "
                     "<option value=\"cat\">cat</option><option value=\"dog\" selected>dog</option>",
              "the rows, a named inline read afterwards and the choices of an enumeration: %r" % got)

        got = body_of(srv.answer("--path=/own.orvik", "--query=-database=site&-table=pets&-search&name=T", *admin))
        check(got == "search site pets name=T", "the page reads the request's own action: %r" % got)

        got = body_of(srv.answer("--path=/visitor.orvik"))
        check(got == "body -9961 0", "a visitor is refused and the body still runs: %r" % got)
        lines = [line for line in srv.console().splitlines()
                 if "Security check failed for database site and table pets" in line]
        check(len(lines) == 1, "one warning line for the refusal:\n" + srv.console())
        got = body_of(srv.answer("--path=/enc_make.orvik", *admin))
        check(got == "0 0", "the administrator makes the two tables: %r" % got)
        form = ("--method=POST", "--content-type=application/x-www-form-urlencoded")
        got = body_of(srv.answer("--path=/enc_add.orvik", *form, "--body=table=notes_l&name=Kenji%20%E6%97%A5%E6%9C%AC",
                                 *admin))
        check(got == "-3000 The value of the field 'name' cannot be held in the table's character set iso8859-1.",
              "text a latin1 table cannot hold is refused: %r" % got)
        got = body_of(srv.answer("--path=/enc_add.orvik", *form, "--body=table=notes_u&name=Kenji%20%E6%97%A5%E6%9C%AC",
                                 *admin))
        check(got == "0 No error", "a UTF-8 table takes it: %r" % got)
        got = body_of(srv.answer("--path=/enc_hex.orvik", *admin))
        check(got == "|4B656E6A6920E697A5E69CAC ", "nothing stored in the latin1 table, the text's own bytes in the "
                                                    "utf8mb4 one: %r" % got)
        check(password not in srv.console(), "the administrator's password is not in the console")
    harness.finish()


if __name__ == "__main__":
    main()
