/* A module whose tag entry refuses: the server unloads it and goes on. */
int RegisterOrvikTags(void* registry) {
    (void)registry;
    return 0;
}
