// A tag module whose entry refuses: the registry unloads it again.
namespace orvik {
class TagRegistry;
}

extern "C" int RegisterOrvikTags(orvik::TagRegistry*) {
    return 0;
}
