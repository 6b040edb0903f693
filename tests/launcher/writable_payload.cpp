// The attached payload for in-process unpacking tests: a writable area that each test fills with
// the bytes it needs before it unpacks (in a forked child, so every case starts from fresh state).
#include <cstddef>

extern "C" {
unsigned char attached_payload_data[1 << 20];
}

unsigned char* writable_payload() { return attached_payload_data; }
size_t writable_payload_capacity() { return sizeof attached_payload_data; }
