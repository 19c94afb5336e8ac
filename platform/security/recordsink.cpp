/* recordsink.cpp - a write-only BIO that puts what OpenSSL writes straight
 * into a caller's buffer: EncryptMessage sets it as the SSL's write BIO
 * for one SSL_write, so that the record is written once, into the stream
 * header, data and trailer buffers, instead of into a memory BIO first and
 * copied out of it afterwards. A write that would not fit is taken whole
 * and dropped, and counted: OpenSSL's state stays that of a record sent,
 * as with a memory BIO whose record the caller finds too long. */
#include <cstring>
#include <new>

#include "module.h"

namespace {

struct SinkState {
    unsigned char *target = nullptr;
    size_t room = 0;
    size_t length = 0; /* bytes written, those dropped included */
};

int SinkWrite(BIO *bio, const char *data, int len)
{
    auto *state = static_cast<SinkState *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0)
        return 0;
    size_t count = static_cast<size_t>(len);
    if (state->target != nullptr && state->length <= state->room && count <= state->room - state->length)
        std::memcpy(state->target + state->length, data, count);
    state->length += count;
    return len;
}

long SinkCtrl(BIO *, int cmd, long, void *)
{
    /* Nothing is ever held back: a flush has nothing to do. */
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int SinkCreate(BIO *bio)
{
    SinkState *state = new (std::nothrow) SinkState;
    if (state == nullptr)
        return 0;
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    return 1;
}

int SinkDestroy(BIO *bio)
{
    delete static_cast<SinkState *>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD *SinkMethod()
{
    /* Made once; it lives as long as the process (the module is never
     * unloaded). */
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fvsec record sink");
        if (m != nullptr && (BIO_meth_set_write(m, SinkWrite) != 1 || BIO_meth_set_ctrl(m, SinkCtrl) != 1 ||
                             BIO_meth_set_create(m, SinkCreate) != 1 || BIO_meth_set_destroy(m, SinkDestroy) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

} // namespace

BIO *NewRecordSink()
{
    BIO_METHOD *method = SinkMethod();
    return method != nullptr ? BIO_new(method) : nullptr;
}

void AimRecordSink(BIO *sink, unsigned char *target, size_t room)
{
    auto *state = static_cast<SinkState *>(BIO_get_data(sink));
    state->target = target;
    state->room = room;
    state->length = 0;
}

size_t RecordSinkLength(BIO *sink)
{
    auto *state = static_cast<SinkState *>(BIO_get_data(sink));
    state->target = nullptr;
    return state->length;
}
