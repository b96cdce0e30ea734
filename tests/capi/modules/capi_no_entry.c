/* A shared library in the module folder that exports no entry: the server reports it and goes on. */
int capi_no_entry_function(void) {
    return 1;
}
