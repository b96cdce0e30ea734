// A shared library that is no module: it exports neither entry.
extern "C" int something_else() {
    return 1;
}
