// A shared library without the data-source entry.
extern "C" int SomethingElse() {
    return 1;
}
