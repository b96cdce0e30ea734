// The tags of the module "Encoding": HTML, XML and URL coding both ways, line breaks as markup,
// compression in the system's framed form and SQL escaping through the storage manager. Each reads
// its first parameter only; without one it gives no value. None reports an error.
#pragma once

namespace orvik {

class TagRegistry;

class EncodingTag {
public:
    // encode_breaks, encode_break, encode_html, decode_html, encode_smart, encode_xml, decode_xml,
    // encode_url, decode_url, encode_stricturl, compress, decompress and encode_sql, in that order.
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
