// The Python module korveth_ulv: stores opened as context managers, writes
// from any bytes-like object, passes over a time range as an iterator, the
// checker, compaction, and the library's failures as exception classes.
//
// Every library call that touches a file runs with the GIL released. A
// Store or an iterator serialises its own calls with a lock, so that two
// threads sharing one object wait for each other instead of corrupting it;
// one object per thread is the intended use.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korveth/Check.h"
#include "korveth/Compact.h"
#include "korveth/Failure.h"
#include "korveth/Follow.h"
#include "korveth/NewFile.h"
#include "korveth/Platform.h"
#include "korveth/Store.h"
#include "korveth/Time.h"
#include "store_view.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------
// Failures

// The exception classes, created at import and alive as long as the process.
PyObject* g_store_error = nullptr;
// These classes are null until the module's init function fills them, and the failure helpers
// below hand them to the C API without a check. Code that may raise through them therefore has to
// run after that part of the import.
PyObject* g_damaged_store = nullptr;
// A warning category rather than a failure: its base is UserWarning, not StoreError, so "except
// StoreError" does not catch it even when a filter turns the warning into an exception.
PyObject* g_skipped_slot_warning = nullptr;
PyObject* g_invalid_argument = nullptr;
// Built on both StoreError and OSError, and itself the base of the four errno classes below. A
// caller may catch any of the three levels and still meet the same failure.
PyObject* g_store_io_error = nullptr;
PyObject* g_store_busy = nullptr;
// StoreIOError mixed with the OSError subclass that Python's open() raises
// for the same errno.
PyObject* g_not_found = nullptr;
PyObject* g_permission = nullptr;
PyObject* g_is_directory = nullptr;
PyObject* g_file_exists = nullptr;

// Picks the exception class from the wording of a message, since a failure thrown as a plain
// string carries no other type. "Can't open file for claim." starts with "Can't" and gives
// StoreIOError. Text that matches no test gives plain StoreError, so a reworded message may change
// the class that Python code sees. The returned pointer is borrowed from the globals.
PyObject* class_for(const char* message) {
  const std::string_view m(message);
  // substr cuts at the end of a shorter message instead of reading past it, so a message shorter
  // than the prefix compares unequal.
  auto starts = [&](std::string_view p) { return m.substr(0, p.size()) == p; };
  if (starts("Damaged")) return g_damaged_store;
  // Whole messages are compared here letter for letter, odd spelling included. Changing a literal
  // only at this end would let that message fall through to StoreError, and callers that catch
  // ValueError would stop seeing it.
  if (starts("Invalid") || m == "Interval times not match with file." || m == "Unkown mode." ||
      starts("a store of total time "))
    return g_invalid_argument;
  if (starts("Can't")) return g_store_io_error;
  // Equality, not a prefix, decides here: a longer text that merely begins with one of these two
  // sentences would be classed as StoreError.
  if (m == "Another writer holds the store." || m == "The file has more than one name.")
    return g_store_busy;
  return g_store_error;
}

// Each class returned derives from StoreIOError, so code that catches the general class also gets
// the special cases. An errno without a case, such as ENOSPC for a full disk, comes out as
// StoreIOError itself, with its errno still readable.
PyObject* os_class_for(int error) {
  switch (error) {
    case ENOENT: return g_not_found;
    case EACCES:
    case EPERM: return g_permission;
    case EISDIR: return g_is_directory;
    case EEXIST: return g_file_exists;
    default: return g_store_io_error;
  }
}

// Sets an OSError of the store as Python's open() would:
// (errno, strerror, filename); with no errno, "PATH: reason".
void set_os_error(int error, const std::string& reason, const std::string& path) {
  PyObject* value;
  if (error != 0) {
    // The N in the format gives the new file name object away to the call, so it is not released
    // here. If decoding the name fails, the null argument makes the call fail with the decoding
    // error already set. Three arguments are what OSError needs to fill errno, strerror and
    // filename.
    value = PyObject_CallFunction(os_class_for(error), "isN", error, std::strerror(error),
                                  PyUnicode_DecodeFSDefaultAndSize(path.data(),
                                                                   static_cast<Py_ssize_t>(path.size())));
  } else {
    // An empty path leaves the reason alone, without a leading ": ". With the path "s.ulv" and the
    // reason "no room" the text is "s.ulv: no room". The joined text is decoded as a file name, so
    // that path bytes outside the file system encoding do not lose the message.
    const std::string text = path.empty() ? reason : path + ": " + reason;
    // No errno to give: the message names the file (an OSError with a
    // filename but no errno would print "[Errno None]").
    value = PyObject_CallFunction(g_store_io_error, "N",
                                  PyUnicode_DecodeFSDefaultAndSize(text.data(),
                                                                   static_cast<Py_ssize_t>(text.size())));
  }
  if (!value) return;  // the call set its own error
  // PyErr_SetObject takes references of its own, so ours is dropped right after it. The class is
  // read back from the instance, which keeps the two halves of the pending error in agreement.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  Py_DECREF(value);
}

// A failure that the library threw as `message`, with the thread's failure
// record: the system's refusals as OSErrors, the rest by their message.
void set_library_error(const char* message) {
  // The record belongs to the thread, so this has to run on the thread on which the library call
  // failed, before another library call there can write a new record.
  const korveth::Failure& failure = korveth::LastFailure();
  // The record is used only when the message itself names an input or output failure. A "Damaged"
  // or "Invalid" message thus keeps its own class whatever errno the record holds. A record with a
  // reason but no errno still goes through set_os_error, which then builds a message that names
  // the file.
  if (class_for(message) == g_store_io_error && (failure.error != 0 || !failure.reason.empty())) {
    set_os_error(failure.error, failure.reason, failure.path);
    return;
  }
  PyErr_SetString(class_for(message), message);
}


// Use of a store after close, like a closed file.
struct closed_store {};
// A Store used in a process forked from the one that opened it.
struct forked_store {};

// Makes one exception class and publishes it in the module. `bases` is a single class or a tuple
// of them. The returned pointer is a reference that is not given back, so the globals stay valid
// even if a program deletes the attribute from the module.
PyObject* new_class(py::module_& m, const char* name, PyObject* bases, const char* doc) {
  // The C API requires the dotted form: the part before the last dot becomes __module__, the rest
  // the class name shown in tracebacks.
  std::string qualified = std::string("korveth_ulv.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (!cls) throw py::error_already_set();
  // PyModule_AddObject takes over one reference when it succeeds. Without this increment the
  // module would own the sole reference, and the global would dangle once the attribute was
  // deleted or replaced.
  Py_INCREF(cls);  // the module's reference, besides ours
  if (PyModule_AddObject(m.ptr(), name, cls) != 0) throw py::error_already_set();
  return cls;
}

// ---------------------------------------------------------------------------
// Times

PyObject* g_datetime_type = nullptr;
PyObject* g_date_type = nullptr;
PyObject* g_timedelta_type = nullptr;
PyObject* g_utc = nullptr;
PyObject* g_epoch = nullptr;

// The direction in which a fraction of a second goes. The start of a range uses up, its end and a
// slot's stamp use down, so a range from 10.5 to 12.5 becomes the whole seconds 11 to 12.
enum class rounding { down, up };

// An int that fits in 64 bits; TypeError or OverflowError otherwise.
std::int64_t int64_of(py::handle value, const char* what) {
  // In Python bool is a subclass of int, so PyLong_Check alone would accept True as the number 1.
  // The second test turns it into a TypeError.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    throw py::type_error(std::string(what) + " must be an int, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
  // The call reports a value outside 64 bits through this flag without setting a Python error,
  // which is why the OverflowError is raised by hand and can name the argument.
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "%s does not fit in 64 bits", what);
    throw py::error_already_set();
  }
  // -1 is both a legitimate value and the mark of a failed conversion; only a pending Python error
  // tells them apart.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The stored times a time string counts from ("newest-10m"): the store's
// oldest and newest stamps, read when a string needs them.
using StoreEnds = std::function<std::pair<std::int64_t, std::int64_t>()>;

// Shared by the two refusals of to_seconds, the one for an unreadable string and the one for an
// unsupported type, so both list the same accepted kinds. A new branch there needs its kind added
// here.
const char* const kTimeTypes =
    "int or float epoch seconds, a datetime (naive: local time), a date (its midnight), a "
    "timedelta (added to now: timedelta(minutes=-5) is 5 minutes ago) or a time string as the "
    "ulvstore tool takes it ('-1h', '1h ago', 'today', '10:00', '@1797933600', 'newest-10m', "
    "'2026-12-22 10:00')";

// Raises InvalidArgumentError, which Python code can also catch as ValueError. It sets Python's
// error state, so the GIL must be held: callers that release it leave that block before coming
// here.
[[noreturn]] void bad_time(const std::string& why) {
  PyErr_SetString(g_invalid_argument, why.c_str());
  throw py::error_already_set();
}

// Seconds since the epoch from any of kTimeTypes. A fraction of a second
// rounds as asked: a range starts at the next whole second and ends at the
// last one. A naive datetime and a date are local time, as
// datetime.timestamp() and the tool take them; with `utc`, UTC.
std::int64_t to_seconds(py::handle value, rounding round, const char* what, bool utc,
                        const StoreEnds& ends = StoreEnds()) {
  PyObject* v = value.ptr();
  // An int is taken as it is, with no rounding. A bool is turned away here and matches none of the
  // later branches either, so it ends in the TypeError at the bottom.
  if (PyLong_Check(v) && !PyBool_Check(v)) return int64_of(value, what);
  if (PyFloat_Check(v)) {
    const double t = PyFloat_AsDouble(v);
    // With 10.5 this gives 11 for a start and 10 for an end. Below zero the direction still
    // follows the time line: -0.5 becomes 0 upwards and -1 downwards, where a plain cast would
    // give 0 for both.
    const double whole = round == rounding::up ? std::ceil(t) : std::floor(t);
    // The limits lie just inside the 64-bit range (about 9.22e18), because casting a larger double
    // to an integer is undefined. NaN fails both comparisons without being refused by them, so the
    // isfinite test is needed as well.
    if (!std::isfinite(t) || whole < -9.2e18 || whole > 9.2e18)
      bad_time(std::string(what) + " " + std::string(py::repr(value)) +
               " is no time: give finite epoch seconds");
    return static_cast<std::int64_t>(whole);
  }
  // This test must come before the one for date: datetime is a subclass of date, so in the other
  // order a datetime would lose its time of day and be read as midnight.
  if (PyObject_IsInstance(v, g_datetime_type) == 1) {
    py::object dt = py::reinterpret_borrow<py::object>(value);
    if (dt.attr("tzinfo").is_none()) {
      // replace() attaches UTC and leaves the clock reading alone, while astimezone() on a naive
      // value takes the reading as local time and attaches the system's offset. Either way the
      // value is aware afterwards, which the subtraction below requires: Python refuses to mix
      // aware and naive datetimes.
      dt = utc ? dt.attr("replace")(py::arg("tzinfo") = py::handle(g_utc)) : dt.attr("astimezone")();
    }
    py::object delta = dt - py::reinterpret_borrow<py::object>(g_epoch);
    // A timedelta keeps its seconds (0 to 86399) and microseconds non-negative and puts the sign
    // in the days, so this sum is already rounded down. Half a second before the epoch is days -1,
    // seconds 86399, microseconds 500000: the sum is -86400 + 86399 = -1, and rounding up adds one
    // to reach 0.
    std::int64_t seconds = delta.attr("days").cast<std::int64_t>() * 86400 +
                           delta.attr("seconds").cast<std::int64_t>();
    if (round == rounding::up && delta.attr("microseconds").cast<std::int64_t>() != 0) ++seconds;
    return seconds;
  }
  if (PyObject_IsInstance(v, g_date_type) == 1) {
    // Midnight of the day, read as the tool reads "2026-12-22".
    char text[32];
    // A Python date has a year from 1 to 9999, so the text takes ten characters. The zero padding
    // yields the same form as a date typed by hand, and ParseTime then decides which midnight is
    // meant, local or UTC.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", py::cast<int>(value.attr("year")),
                  py::cast<int>(value.attr("month")), py::cast<int>(value.attr("day")));
    korveth::civil::TimeSpec parsed;
    if (!korveth::civil::ParseTime(text, &parsed, utc))
      bad_time(std::string(what) + " " + std::string(py::repr(value)) + " is out of range");
    // A full date names an absolute moment, so its value is the answer and does not go through
    // ResolveTime.
    return parsed._value;
  }
  if (PyObject_IsInstance(v, g_timedelta_type) == 1) {
    // Counted from now with the same normalised parts as above: timedelta(minutes=-5) is stored as
    // days -1 and seconds 86100, and -86400 + 86100 gives -300. Python limits a timedelta to
    // 999999999 days, so the product stays far within 64 bits.
    const std::int64_t days = value.attr("days").cast<std::int64_t>();
    const std::int64_t seconds = value.attr("seconds").cast<std::int64_t>();
    const std::int64_t micro = value.attr("microseconds").cast<std::int64_t>();
    return korveth::civil::NowSeconds() + days * 86400 + seconds +
           (round == rounding::up && micro != 0 ? 1 : 0);
  }
  if (PyUnicode_Check(v)) {
    const std::string text = py::cast<std::string>(value);
    korveth::civil::TimeSpec parsed;
    // The clock is read once and the value serves both the parsing and the resolving. With two
    // readings, a call at midnight could take "today" from one day and count an offset from the
    // next.
    const std::int64_t now = korveth::civil::NowSeconds();
    if (!korveth::civil::ParseTime(text, &parsed, utc, now))
      bad_time(std::string("bad time for ") + what + ": " + std::string(py::repr(value)) +
               " (give " + kTimeTypes + ")");
    // The store is read only for a string that counts from one of its ends. Numbers, dates and
    // strings such as "now-1h" do not cost a look at the file, nor fail because the store is
    // empty.
    std::int64_t oldest = 0, newest = 0;
    if (parsed._base == korveth::civil::TimeSpec::Base::kOldest ||
        parsed._base == korveth::civil::TimeSpec::Base::kNewest) {
      // The stamp of a write and the test clock are converted without such a callback, so
      // "newest-10m" is refused there instead of being counted from 0.
      if (!ends)
        bad_time(std::string(what) + " " + std::string(py::repr(value)) +
                 " counts from a store's stamps: give it where a store is read");
      // Runs the owner's code, which may take its lock and release the GIL. A caller must
      // therefore not hold the store's lock while converting a time.
      std::tie(oldest, newest) = ends();
    }
    return korveth::civil::ResolveTime(parsed, oldest, newest, now);
  }
  throw py::type_error(std::string(what) + " must be " + kTimeTypes + ", not " +
                       std::string(py::str(value.get_type().attr("__name__"))));
}

// A time as `ulvstore info --json` gives it: {"time": seconds, "iso":
// "YYYY-MM-DDTHH:MM:SSZ"} in UTC, the year as a plain number.
py::dict time_dict(std::int64_t seconds) {
  py::dict d;
  d["time"] = seconds;
  d["iso"] = korveth::civil::FormatIso(seconds);
  return d;
}

// A span of stamps as error messages show it: "ISO (seconds) to ISO (seconds)", in UTC.
std::string show_span(std::int64_t from, std::int64_t to) {
  return korveth::civil::FormatIso(from) + " (" + std::to_string(from) + ") to " +
         korveth::civil::FormatIso(to) + " (" + std::to_string(to) + ")";
}

// The clock that tests install through _set_clock.
std::atomic<std::int64_t> g_test_clock{0};
// A plain function without arguments, since its address is what _set_clock installs as the time
// source. The value sits in an atomic because writes ask for the time with the GIL released,
// possibly while another thread sets it.
std::int64_t test_clock() { return g_test_clock.load(std::memory_order_relaxed); }

// A str, bytes or os.PathLike as a file name.
std::string to_path(py::handle value) {
  // The converter encodes a str the way Python's own file functions do, calls __fspath__ on a path
  // object, and refuses a name with a null byte inside, which a C string would cut short. It
  // returns a new reference.
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(value.ptr(), &bytes)) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(bytes);
  // The bytes are copied before `owner` drops the object, so the result stays usable where the GIL
  // is released.
  return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

// ---------------------------------------------------------------------------
// Slots

PyTypeObject* g_slot_type = nullptr;
PyTypeObject* g_finding_type = nullptr;

// Creates a struct sequence type and puts it into the module. The module takes a reference of its
// own, while the one that came with the new type is kept for good by the global that receives the
// result. `desc` must name its visible fields correctly, since make_pair fills them by position.
PyTypeObject* new_struct_type(py::module_& m, PyStructSequence_Desc* desc, const char* name) {
  PyTypeObject* type = PyStructSequence_NewType(desc);
  if (!type) throw py::error_already_set();
  py::object held = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
  held.attr("__module__") = "korveth_ulv";
  m.attr(name) = held;
  return type;
}

PyStructSequence_Field g_slot_fields[] = {
    {const_cast<char*>("time"), const_cast<char*>("The slot's stamp, int epoch seconds.")},
    {const_cast<char*>("data"),
     const_cast<char*>("The payload: bytes, or a read-only memoryview with copy=False.")},
    {nullptr, nullptr}};
PyStructSequence_Desc g_slot_desc = {
    const_cast<char*>("korveth_ulv.Slot"),
    const_cast<char*>("Slot(time, data): one stored slot, a tuple with named fields (a "
                      "struct sequence, as os.stat_result)."),
    g_slot_fields, 2};

PyStructSequence_Field g_finding_fields[] = {
    {const_cast<char*>("offset"), const_cast<char*>("File offset of the record at fault.")},
    {const_cast<char*>("text"), const_cast<char*>("What is wrong.")},
    {const_cast<char*>("rule"),
     const_cast<char*>("The rule broken, named as `ulvstore check` names it (\"chunk-stamp\"); "
                       "an attribute, not an item of the tuple.")},
    {nullptr, nullptr}};
// Three fields are declared but the last number admits two into the sequence, so len() is 2 and
// "offset, text = finding" unpacks. The third is reached only as an attribute. Raising the number
// would break programs that unpack the pair.
PyStructSequence_Desc g_finding_desc = {
    const_cast<char*>("korveth_ulv.Finding"),
    const_cast<char*>("Finding(offset, text): one violation found by check(), with the name of "
                      "the rule broken as .rule."),
    g_finding_fields, 2};

// Takes over both references, on failure too, so a caller can pass the results of two constructor
// calls directly without checking either. A null argument means that its constructor has set a
// Python error, which is then thrown. For a type with a third field the caller has to fill that
// one itself, as findings_of does.
py::object make_pair(PyTypeObject* type, PyObject* first, PyObject* second) {
  if (!first || !second) {
    Py_XDECREF(first);
    Py_XDECREF(second);
    throw py::error_already_set();
  }
  PyObject* item = PyStructSequence_New(type);
  if (!item) {
    Py_DECREF(first);
    Py_DECREF(second);
    throw py::error_already_set();
  }
  // SetItem takes over the reference it is given, so neither value is released after this point.
  PyStructSequence_SetItem(item, 0, first);
  PyStructSequence_SetItem(item, 1, second);
  return py::reinterpret_steal<py::object>(item);
}

// A payload of a pass, exported as a read-only buffer: what a memoryview of
// a slot with copy=False looks at. It owns the payload. A plain C type: one
// is made per slot.
struct PayloadObject {
  // The object header has to stay the first member, because the functions below cast between
  // PyObject* and this struct. Python allocates the memory and runs no C++ constructor, so
  // new_payload_view builds the payload in place and payload_dealloc destroys it by hand.
  PyObject_HEAD
  korveth::Payload payload;  // constructed in place
};

PyTypeObject* g_payload_type = nullptr;

// Python calls this when a memoryview asks for the bytes. The view keeps a reference to `self`, so
// the payload lives as long as a view of it does. The 1 before the flags marks the buffer
// read-only, and a request for a writable one fails with BufferError. A payload without a data
// pointer is shown as zero bytes at a static address instead of null.
int payload_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  static char empty = 0;
  const korveth::Payload& p = reinterpret_cast<PayloadObject*>(self)->payload;
  return PyBuffer_FillInfo(view, self, p.data() ? const_cast<char*>(p.data()) : &empty,
                           static_cast<Py_ssize_t>(p.size()), 1, flags);
}

// The order matters: the type is read while the object still exists, the payload is destroyed
// before its memory goes, and the type's reference is dropped last. That last step is needed
// because each instance of a type made at run time holds a reference to its type.
void payload_dealloc(PyObject* self) {
  auto* p = reinterpret_cast<PayloadObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  p->payload.~Payload();
  type->tp_free(self);
  Py_DECREF(type);
}

// Moves the payload into a Python owner and returns a memoryview of it. After the Py_DECREF the
// view holds the one remaining reference to the owner, so dropping the view frees the bytes. If
// making the view fails, the same Py_DECREF frees the owner and null is returned with the error
// set.
PyObject* new_payload_view(korveth::Payload payload) {
  PyObject* self = g_payload_type->tp_alloc(g_payload_type, 0);
  if (!self) return nullptr;
  auto* p = reinterpret_cast<PayloadObject*>(self);
  // The allocator delivers zeroed memory, not a constructed object, so assigning to the payload
  // would work on something that does not exist yet. Placement new constructs it there.
  new (&p->payload) korveth::Payload(std::move(payload));
  PyObject* view = PyMemoryView_FromObject(self);
  Py_DECREF(self);
  return view;
}

void set_python_error(std::exception_ptr failure);

// One pass over a time range, oldest first, through a reader of its own: it
// does not disturb the store's writes or another pass. The pass reads a few
// slots ahead per release of the GIL, so a slot is seen as the writers had
// left it up to that many slots earlier.
class SlotPass {
 public:
  // Takes the range over as its own. The path serves just the texts of the warnings, which is why
  // Store::Slots hands it over when damaged slots are to be skipped and leaves it empty otherwise.
  SlotPass(korveth::SlotRange range, bool copy, std::string path = std::string())
      : _range(std::move(range)), _copy(copy), _path(std::move(path)) {}
  SlotPass(const SlotPass&) = delete;
  SlotPass& operator=(const SlotPass&) = delete;

  bool Finished() const { return _next == _ready.size() && _range.Done() && !_failure; }

  // The next slot, or null with no error set at the end of the pass.
  PyObject* Next() {
    // Slots are served from the batch in `_ready`, and the file is read again when `_next` has
    // reached its end. Most steps of a Python loop over small slots thus cost no release of the
    // GIL.
    if (_next == _ready.size()) {
      // The slots left out after the last one returned are told before the
      // pass ends.
      if ((_failure || _range.Done()) && !warn_skipped(_range.Skipped().size())) return nullptr;
      // fill() leaves a failure here when it had already read some slots of the batch. With five
      // good slots before the damage, five calls return slots and the sixth raises. The exchange
      // empties the member, so the failure is raised once.
      if (_failure) {
        // The slots read before the failure have been handed out.
        set_python_error(std::exchange(_failure, nullptr));
        return nullptr;
      }
      if (_range.Done()) return nullptr;
      if (_busy) {
        PyErr_SetString(PyExc_ValueError, "slot iterator already executing");
        return nullptr;
      }
      _busy = true;
      // Declared outside the macros because they open and close a block of their own. Nothing may
      // throw between them, as the GIL would then not be taken back; fill() catches everything and
      // returns it, and the Python error is set after the GIL is held again.
      std::exception_ptr failure;
      Py_BEGIN_ALLOW_THREADS
      failure = fill();
      Py_END_ALLOW_THREADS
      _busy = false;
      if (failure) {
        set_python_error(failure);
        return nullptr;
      }
      // A batch can come back empty without a failure when the range has no further slot.
      // Returning null with no error set is how an iterator tells Python that it has ended.
      if (_next == _ready.size()) {
        warn_skipped(_range.Skipped().size());
        return nullptr;
      }
    }
    // The warnings due before this slot come first. If a filter turns one into an error, `_next`
    // has not moved yet, so a caller that catches it and goes on gets this same slot from a later
    // call.
    if (!warn_skipped(_skipped_before[_next])) return nullptr;
    korveth::OwnedSlot got = std::move(_ready[_next++]);
    PyObject* payload;
    // Bytes get a copy, and the library's buffer is freed when `got` goes out of scope. Without a
    // copy the buffer itself moves into the memoryview's owner, so it stays in memory for as long
    // as the caller keeps the view.
    if (_copy) {
      const std::string_view bytes = got.payload.bytes();
      payload = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    } else {
      payload = new_payload_view(std::move(got.payload));
    }
    PyObject* time = PyLong_FromLongLong(got.seconds);
    // Both objects are attempted before either is tested, so one exit covers every combination;
    // Py_XDECREF accepts the one that is null.
    if (!payload || !time) {
      Py_XDECREF(payload);
      Py_XDECREF(time);
      return nullptr;
    }
    PyObject* slot = PyStructSequence_New(g_slot_type);
    if (!slot) {
      Py_DECREF(payload);
      Py_DECREF(time);
      return nullptr;
    }
    PyStructSequence_SetItem(slot, 0, time);
    PyStructSequence_SetItem(slot, 1, payload);
    return slot;
  }

 private:
  // Per release of the GIL: enough slots that taking the GIL back costs
  // little, and fewer bytes than glibc's default trim threshold (128 KiB):
  // a batch freed above it is handed back to the system and faulted in again
  // by the next one, which costs more than the copies.
  static constexpr std::size_t kBatchSlots = 32;
  // The sum is tested before each read, so the slot that crosses the limit still belongs to the
  // batch. Slots of 40 KiB bring it to 40, 80 and 120 KiB, and the batch stops at three. One slot
  // larger than the whole limit is still read, so the pass always moves on.
  static constexpr std::size_t kBatchBytes = 96 * 1024;

  // Reads the next batch without the GIL; returns the failure that ended
  // the pass, if any. The range gives its reader back to the store once
  // the pass is over.
  std::exception_ptr fill() {
    // Called when the previous batch has been handed out, so clearing loses no slot. The vectors
    // keep their capacity, and the three members are reset together because `_next` indexes both
    // lists.
    _ready.clear();
    _skipped_before.clear();
    _next = 0;
    std::size_t bytes = 0;
    try {
      korveth::OwnedSlot slot;
      // The read stands last in the condition on purpose: with a full batch it is not reached. In
      // front of the limits, it would take a slot from the range that then went nowhere.
      while (_ready.size() < kBatchSlots && bytes < kBatchBytes && _range.Next(&slot)) {
        bytes += slot.payload.size();
        _ready.push_back(std::move(slot));
        // Taken right after the read, the count covers the slots left out before this one. For a
        // good slot, a damaged one and a good one the entries are 0 and 1, so the warning appears
        // just ahead of the second good slot even though the whole batch was read at once.
        _skipped_before.push_back(_range.Skipped().size());
      }
    } catch (...) {
      // The slots of the batch read before the failure come first.
      if (_ready.empty()) return std::current_exception();
      _failure = std::current_exception();
    }
    return nullptr;
  }

  // Warns with SkippedSlotWarning for each slot the pass left out, up to
  // the first `upto`, that it has not told yet; false with the error set
  // when a warning is an error (a filter of "error").
  bool warn_skipped(std::size_t upto) {
    // Needs the GIL, as it creates Python objects and calls the warnings module. `upto` keeps it
    // from telling of slots that the batch has read past but the caller has not reached.
    const std::vector<korveth::SkippedSlot>& skipped = _range.Skipped();
    while (_warned < upto && _warned < skipped.size()) {
      // The counter moves on before the warning is issued, so one that a filter turns into an
      // exception is not issued a second time by the next call.
      const korveth::SkippedSlot& s = skipped[_warned++];
      try {
        const std::string text = _path + ": skipped damaged slot " + std::to_string(s.rank) +
                                 " stamped " + std::to_string(s.seconds) + " (slot at offset " +
                                 std::to_string(s.offset) + "): " + s.rule + ": " + s.why;
        // An instance is built and given its attributes before it is passed to warn(), which takes
        // the category from the instance's class. A program that records warnings can then read
        // the time and the offset without taking the text apart.
        py::object warning = py::reinterpret_borrow<py::object>(g_skipped_slot_warning)(text);
        warning.attr("time") = s.seconds;
        warning.attr("rank") = s.rank;
        warning.attr("offset") = s.offset;
        warning.attr("rule") = s.rule;
        warning.attr("why") = s.why;
        py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 2);
      } catch (py::error_already_set& e) {
        // The callers answer Python through a null result and the pending error, not through C++
        // exceptions, so the caught error is put back where Python looks for it.
        e.restore();
        return false;
      }
    }
    return true;
  }

  korveth::SlotRange _range;
  bool _copy;
  std::string _path;  // named in the warnings
  std::size_t _warned = 0;  // slots left out that a warning told
  // For each slot in `_ready`, how many slots the pass had left out before it.
  std::vector<std::size_t> _skipped_before;
  bool _busy = false;
  std::vector<korveth::OwnedSlot> _ready;  // read, not yet returned from _next on
  std::size_t _next = 0;
  // The failure that ended the pass after the slots in `_ready`.
  std::exception_ptr _failure;
};

// The Python iterator over a SlotPass: a plain C type, so that each step
// costs one C call.
struct SlotIteratorObject {
  // The pass is a raw pointer because Python's allocator runs no constructors or destructors for
  // it. new_slot_iterator hands the object over and slot_iterator_dealloc deletes it.
  PyObject_HEAD
  SlotPass* pass;
  // The process that made it: its reader's file and buffers are that
  // process's, and a child shares the descriptor's position and locks.
  std::int64_t pid;
};

PyTypeObject* g_slot_iterator_type = nullptr;

// Python's step function for the iterator: a null result without an error ends a for loop, and one
// with an error set raises it.
PyObject* slot_iterator_next(PyObject* self) {
  SlotIteratorObject* iterator = reinterpret_cast<SlotIteratorObject*>(self);
  // Compared before the pass is touched. After a fork the parent and the child would move one
  // shared file position and spoil each other's reads, so the child is refused instead.
  if (iterator->pid != korveth::platform::CurrentProcessId()) {
    PyErr_SetString(g_store_error,
                    "The iterator was made by another process: a SlotIterator does not survive "
                    "fork(); open the store again in the child.");
    return nullptr;
  }
  SlotPass* pass = iterator->pass;
  if (pass->Finished()) return nullptr;
  return pass->Next();
}

// Deleting the pass also ends its range and drops the slots read ahead but not returned. The type
// is read first and released last, as in payload_dealloc.
void slot_iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<SlotIteratorObject*>(self)->pass;
  type->tp_free(self);
  Py_DECREF(type);
}

py::object new_slot_iterator(std::unique_ptr<SlotPass> pass) {
  PyObject* self = g_slot_iterator_type->tp_alloc(g_slot_iterator_type, 0);
  if (!self) throw py::error_already_set();
  // The smart pointer lets go only after the allocation has succeeded; when that fails, the
  // exception leaves the pass with `pass`, which frees it.
  reinterpret_cast<SlotIteratorObject*>(self)->pass = pass.release();
  reinterpret_cast<SlotIteratorObject*>(self)->pid = korveth::platform::CurrentProcessId();
  return py::reinterpret_steal<py::object>(self);
}

// The module attribute and the returned pointer each hold a reference. The second is kept for
// good, so the global stays usable when the attribute is removed.
PyTypeObject* new_plain_type(py::module_& m, PyType_Spec* type_spec, const char* name) {
  PyObject* type = PyType_FromSpec(type_spec);
  if (!type) throw py::error_already_set();
  py::object held = py::reinterpret_borrow<py::object>(type);
  m.attr(name) = held;
  return reinterpret_cast<PyTypeObject*>(type);
}

PyType_Slot g_payload_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&payload_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&payload_dealloc)},
    {Py_tp_doc, const_cast<char*>("The owner of a payload that a memoryview with copy=False looks at.")},
    {0, nullptr}};
PyType_Spec g_payload_spec = {"korveth_ulv._Payload", sizeof(PayloadObject), 0, Py_TPFLAGS_DEFAULT,
                              g_payload_slots};

PyType_Slot g_slot_iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&slot_iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&slot_iterator_dealloc)},
    {Py_tp_doc, const_cast<char*>("An iterator of Slot(time, data), oldest first, over a time range.")},
    {0, nullptr}};
PyType_Spec g_slot_iterator_spec = {"korveth_ulv.SlotIterator", sizeof(SlotIteratorObject), 0,
                                    Py_TPFLAGS_DEFAULT, g_slot_iterator_slots};

// ---------------------------------------------------------------------------
// Store

const char* const kNoInterval = "Invalid total time or interval.";

// The Python class Store around one library store. Methods that reach the file first turn their
// Python arguments into C++ values, then release the GIL, check the process and take `_lock`, in
// that order. Waiting for `_lock` while holding the GIL could deadlock with a lock holder that
// needs the GIL back. Geometry and the checksum flag are copied at opening, so these properties
// need no lock and still answer after close.
class Store {
 public:
  // Opens the store, in steps whose order matters: the arguments are converted while the GIL is
  // held, a geometry for a new store is checked so that the message can say what to give, and then
  // the library opens the file without the GIL. An exception at any step means that Python gets no
  // object.
  Store(py::handle path, const std::string& mode, py::object total_time, py::object interval,
        bool checksums, bool shared, py::object timeout)
      : _path(to_path(path)), _mode(mode) {
    korveth::Store::Mode type;
    if (mode == "r") {
      type = korveth::Store::Mode::kRead;
    } else if (mode == "a") {
      type = korveth::Store::Mode::kAppend;
    } else if (mode == "w") {
      type = korveth::Store::Mode::kReplace;
    } else {
      throw korveth::StoreArgumentError("invalid mode " + std::string(py::repr(py::str(mode))) +
                                        ": expected 'r' (read), 'a' (append, or create when "
                                        "missing) or 'w' (create, or empty an existing file)");
    }
    // A value not given stays as Geometry starts out, which lets an existing store keep its own
    // figures. A given one passes int64_of, so a float or a bool is a TypeError.
    korveth::Geometry geometry;
    if (!total_time.is_none())
      geometry.total_time = std::chrono::seconds(int64_of(total_time, "total_time"));
    if (!interval.is_none())
      geometry.interval = std::chrono::seconds(int64_of(interval, "interval"));
    if (geometry.total_time.count() < 0 || geometry.interval.count() < 0)
      throw korveth::StoreArgumentError(
          _path + ": total_time and interval are seconds: give positive numbers");
    // Whether this call will create a store: "w" does so each time, "a" when no header is present
    // at the path. Only then is the interval filled in and a total time demanded, so appending to
    // an existing store works without either.
    const bool made = type == korveth::Store::Mode::kReplace ||
                      (type == korveth::Store::Mode::kAppend &&
                       !korveth_python::ReadHeader(_path).present);
    // A new store's interval is one second unless given.
    if (interval.is_none() && made) geometry.interval = std::chrono::seconds(1);
    if (made) check_new_geometry(geometry);
    korveth::StoreOptions options;
    options.checksums = checksums;
    options.shared_writer = shared;
    // As sqlite3: seconds to wait for another writer, None for ever.
    if (timeout.is_none()) {
      options.wait_timeout.reset();
    } else {
      const double seconds = timeout.cast<double>();
      // Written as a negated comparison so that NaN is refused too; a test for "less than 0" would
      // let it through. The upper limit keeps the product with 1000 within 64 bits. Parts of a
      // millisecond are cut off: 0.0005 becomes 0, which means no waiting.
      if (!(seconds >= 0) || seconds > 1e12)
        throw korveth::StoreArgumentError(_path + ": Invalid timeout (seconds, 0 or more).");
      options.wait_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    }
    // Signal handlers run while the open waits: Ctrl-C ends the wait with
    // KeyboardInterrupt.
    bool interrupted = false;
    // Called from inside Open, where this thread has given the GIL up, so it takes the GIL for the
    // check. When a handler raises, its error stays pending in this thread's state and the true
    // result asks the library to stop waiting.
    options.interrupted = [&interrupted] {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      interrupted = true;
      return true;
    };
    try {
      py::gil_scoped_release release;
      _store.emplace(korveth::Store::Open(_path, type, geometry, options));
    } catch (...) {
      // Leaving the try block has already taken the GIL back. The pending KeyboardInterrupt is
      // preferred to whatever the library threw on being interrupted; otherwise Ctrl-C would reach
      // the caller as a busy store.
      if (interrupted && PyErr_Occurred()) throw py::error_already_set();
      throw;
    }
    _open = true;
    // Read back from the opened store and not from the arguments, because an existing store may
    // have been opened without naming any geometry.
    _total_time = _store->geometry().total_time.count();
    _interval = static_cast<int>(_store->geometry().interval.count());
    _checksums = _store->checksums();
  }
  bool Checksums() const { return _checksums; }

  // What a new store needs, said so that the caller knows what to give.
  void check_new_geometry(const korveth::Geometry& g) const {
    // The zero tests stand before the remainder below, which would otherwise divide by zero.
    // Negative values have been refused by the constructor.
    const std::int64_t total = g.total_time.count(), interval = g.interval.count();
    if (total == 0)
      throw korveth::StoreArgumentError(
          _path + ": a new store needs total_time= (the seconds it keeps; interval= is the "
                  "seconds per slot, 1 unless given)");
    if (interval == 0)
      throw korveth::StoreArgumentError(_path + ": interval must be at least 1 second");
    // The header shown to Python keeps the interval as an int, so a larger 64-bit number would
    // change its value when it is narrowed.
    if (interval > std::numeric_limits<int>::max())
      throw korveth::StoreArgumentError(_path + ": interval must be at most " +
                                        std::to_string(std::numeric_limits<int>::max()) +
                                        " seconds");
    if (total % interval != 0) {
      // The nearest multiple below. For a total of 100 and an interval of 30 it is 90, and the
      // message offers "90 or 120". For a total of 10 it is 0, which is no valid length, so only
      // 30 is offered.
      const std::int64_t below = total / interval * interval;
      throw korveth::StoreArgumentError(
          _path + ": total_time " + std::to_string(total) + " is not a whole number of " +
          std::to_string(interval) + "-second intervals: give a multiple of interval, such as " +
          (below > 0 ? std::to_string(below) + " or " : std::string()) +
          std::to_string(below + interval));
    }
  }

  const std::string& Path() const { return _path; }
  const std::string& Mode() const { return _mode; }
  std::int64_t TotalTime() const { return _total_time; }
  int Interval() const { return _interval; }
  // Without the lock: a thread that holds the GIL never waits for it.
  bool Closed() const { return !_open; }

  // The GIL is given up before the lock is asked for, so a close that waits for another thread's
  // long write does not stop the whole interpreter.
  void Close() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> guard(_lock);
    if (!_store) return;
    // The store is moved out and the member emptied before the library's Close runs. If that
    // throws, for instance on a failed flush, this object still counts as closed and a second call
    // returns without repeating the attempt.
    korveth::Store store = std::move(*_store);
    _store.reset();
    _open = false;
    store.Close();
  }

  std::int64_t Write(py::handle data, py::object stamp) {
    const bool stamped = !stamp.is_none();
    // Converted first, as it may raise and needs the GIL. Rounding goes down, so a stamp of 10.9
    // is stored as 10.
    const std::int64_t at = stamped ? to_seconds(stamp, rounding::down, "stamp", false) : 0;
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes, and the exporter itself refuses what
    // cannot give it. While the view is held the object stays alive, and a bytearray refuses to be
    // resized, so the address stays valid without the GIL.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    // It has to be declared before the GIL is released. Locals are destroyed in reverse order, so
    // the lock goes first, then the GIL is taken back, and PyBuffer_Release runs last with the GIL
    // it requires.
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
    py::gil_scoped_release release;
    check_process();
    std::lock_guard<std::mutex> guard(_lock);
    // Tested under the lock, since another thread may have closed the store while this one waited.
    // The exception is a plain C++ type, so it can be thrown without the GIL and becomes a
    // ValueError later, in translate().
    if (!_store) throw closed_store{};
    if (stamped)
      return _store
          ->Write(view.buf, static_cast<std::size_t>(view.len),
                  korveth::Seconds(std::chrono::seconds(at)))
          .time_since_epoch()
          .count();
    return _store->Write(view.buf, static_cast<std::size_t>(view.len)).time_since_epoch().count();
  }

  // The stamps as the file holds them now.
  py::object FirstTime() { return stamp_or_none(&korveth::Store::FirstTime); }
  py::object LastTime() { return stamp_or_none(&korveth::Store::LastTime); }
  // Python's len(). It takes the same steps as a write: without the GIL, after the process check
  // and under the lock.
  std::int64_t Length() {
    py::gil_scoped_release release;
    check_process();
    std::lock_guard<std::mutex> guard(_lock);
    if (!_store) throw closed_store{};
    return _store->Size();
  }

  // The keys, nesting and figures of `ulvstore info --json`.
  py::dict Info() {
    korveth_python::SpaceUse use;
    {
      py::gil_scoped_release release;
      check_process();
      std::lock_guard<std::mutex> guard(_lock);
      if (!_store) throw closed_store{};
      // The figures are read through the file name, not through the open store. The lock and the
      // test before it make the call refuse a closed store and keep it from running beside this
      // object's own writes.
      use = korveth_python::ReadSpaceUse(_path);
    }
    const korveth::format::Header& h = use.read.header;
    // Without a written slot there are no stamps to show, so oldest and newest become None and the
    // duration 0.
    const bool empty = use.written_slots == 0;
    const std::int64_t file_bytes = use.read.file_size;
    py::dict d;
    d["file"] = _path;
    d["file_bytes"] = file_bytes;
    d["total_time"] = h._total_time;
    d["interval"] = h._interval_time;
    d["ring_slots"] = use.slots;
    d["slots_written"] = use.written_slots;
    d["fill"] = static_cast<double>(use.written_slots) / static_cast<double>(use.slots);
    d["wrapped"] = use.wrapped;
    d["wraps"] = h._recycling;
    d["checksums"] = korveth::format::HasChecksums(h);
    // Both arms are wrapped as py::object because the conditional operator needs one common type,
    // and None and a dict have different ones.
    d["oldest"] = empty ? py::object(py::none()) : py::object(time_dict(h._first_time));
    d["newest"] = empty ? py::object(py::none()) : py::object(time_dict(h._last_time));
    // The span and the newest slot's own interval.
    d["duration"] = empty ? 0 : h._last_time - h._first_time + h._interval_time;
    py::dict live;
    live["chunks"] = use.live_chunks;
    live["bytes"] = use.live_held;
    live["size"] = use.live_size;
    live["capacity"] = use.live_capacity;
    d["live"] = live;
    py::dict free;
    free["chunks"] = use.free_chunks;
    free["bytes"] = use.free_bytes;
    d["free"] = free;
    // Tests the divisor first: slots without data are allowed, so a store can have written slots
    // and still no payload bytes.
    d["file_per_live"] = use.live_size > 0 ? static_cast<double>(file_bytes) /
                                                 static_cast<double>(use.live_size)
                                           : 0.0;
    return d;
  }

  py::object Slots(py::object start, py::object end, bool copy, bool utc, bool skip_damaged) {
    // Reads the ends when a bound such as "newest-10m" asks for them. Ends() takes the object's
    // lock, which is not recursive, so both bounds are converted before the block below takes the
    // lock itself.
    const StoreEnds ends = [this] { return Ends(); };
    std::int64_t from =
        start.is_none() ? INT64_MIN : to_seconds(start, rounding::up, "start", utc, ends);
    // A missing end becomes the largest 64-bit number, as a missing start becomes the smallest, so
    // an open side excludes no stamp. The given bounds round inwards: from 10.5 to 12.5 reads the
    // slots stamped 11 and 12.
    std::int64_t to = end.is_none() ? INT64_MAX : to_seconds(end, rounding::down, "end", utc, ends);
    std::unique_ptr<SlotPass> pass;
    std::optional<korveth::Seconds> first, last;
    {
      py::gil_scoped_release release;
      check_process();
      std::lock_guard<std::mutex> guard(_lock);
      if (!_store) throw closed_store{};
      // The ends are needed for the refusal below, which concerns given bounds. With neither given
      // both stay empty and the check is passed over.
      if (!start.is_none() || !end.is_none()) {
        first = _store->FirstTime();
        last = _store->LastTime();
      }
      if (skip_damaged) {
        korveth::ReadOptions options;
        options.skip_damaged = true;
        pass = std::make_unique<SlotPass>(_store->Slots(from, to, options), copy, _path);
      } else {
        pass = std::make_unique<SlotPass>(_store->Slots(from, to), copy);
      }
    }
    // A range wholly before or after the stored slots is refused, as the
    // tool refuses it: an empty pass would pass for a quiet span. An empty
    // store, a reversed range and a gap of the recording stay empty passes;
    // stamps out of order are left for the pass to name as damage.
    if (first && last && *first <= *last) {
      const std::int64_t oldest = first->time_since_epoch().count();
      const std::int64_t newest = last->time_since_epoch().count();
      // An open side takes the store's own end here, so that the message shows a real span and not
      // the 64-bit limits.
      const std::int64_t f = start.is_none() ? oldest : from;
      const std::int64_t t = end.is_none() ? newest : to;
      // For a store from 100 to 200, the range 300 to 400 is refused and 50 to 250 is read. The
      // range 400 to 300, with both bounds given, is reversed and yields an empty pass. A start of
      // 300 alone makes t 200; that is not a reversal by the caller, so it is refused as lying
      // after the store.
      if (!(f > t && !start.is_none() && !end.is_none()) && (t < oldest || f > newest))
        bad_time(_path + ": range " + show_span(f, t) + " lies outside the store; the store holds " +
                 show_span(oldest, newest));
    }
    return new_slot_iterator(std::move(pass));
  }

  std::int64_t Extract(py::object start, py::object end, py::handle path, bool overwrite,
                       bool utc, bool checksums) {
    // The bounds are converted exactly as in Slots() and before the lock for the same reason.
    // There is no refusal of a range outside the store here: the caller learns of it from a count
    // of 0.
    const StoreEnds ends = [this] { return Ends(); };
    std::int64_t from =
        start.is_none() ? INT64_MIN : to_seconds(start, rounding::up, "start", utc, ends);
    std::int64_t to = end.is_none() ? INT64_MAX : to_seconds(end, rounding::down, "end", utc, ends);
    const std::string target = to_path(path);
    korveth::ExtractResult result;
    {
      py::gil_scoped_release release;
      check_process();
      std::lock_guard<std::mutex> guard(_lock);
      if (!_store) throw closed_store{};
      result = _store->Extract(from, to, target, overwrite, checksums);
    }
    return result.slots;
  }

 private:
  // The oldest and newest stamps that "oldest" and "newest" count from; a
  // store without slots has none.
  std::pair<std::int64_t, std::int64_t> Ends() {
    std::optional<korveth::Seconds> first, last;
    {
      py::gil_scoped_release release;
      check_process();
      std::lock_guard<std::mutex> guard(_lock);
      if (!_store) throw closed_store{};
      first = _store->FirstTime();
      last = _store->LastTime();
    }
    // Stands after the block because bad_time sets a Python error and so needs the GIL, which the
    // end of the block has taken back.
    if (!first || !last)
      bad_time(_path + ": the store holds no slots yet, so no time counts from its oldest or "
                       "newest");
    return {first->time_since_epoch().count(), last->time_since_epoch().count()};
  }

  // FirstTime and LastTime differ in nothing but the library method they call, so that method
  // comes in as a pointer. The Python object is made after the block, with the GIL held.
  py::object stamp_or_none(std::optional<korveth::Seconds> (korveth::Store::*stamp)() const) {
    std::optional<korveth::Seconds> t;
    {
      py::gil_scoped_release release;
      check_process();
      std::lock_guard<std::mutex> guard(_lock);
      if (!_store) throw closed_store{};
      t = ((*_store).*stamp)();
    }
    if (!t) return py::none();
    return py::int_(static_cast<std::int64_t>(t->time_since_epoch().count()));
  }

  // Before the lock: a thread of the parent may have held it at the fork.
  void check_process() const {
    // Compares process ids and touches nothing shared, so it can run without the GIL and the lock.
    // Each method that uses the open store calls it; Close() does not, so a child can drop the
    // object it inherited.
    if (korveth::platform::CurrentProcessId() != _pid) throw forked_store{};
  }

  // Guards `_store`. It is not recursive: a method that holds it must not call another that takes
  // it.
  std::mutex _lock;
  const std::string _path;
  const std::string _mode;
  std::optional<korveth::Store> _store;  // empty once closed
  // The process that opened the store: a child of a fork shares its open
  // file description, and with it the locks, so it may not use it.
  const std::int64_t _pid = korveth::platform::CurrentProcessId();
  // Mirrors whether `_store` has a value. It is atomic because it is set and cleared with the GIL
  // released, while `closed` and repr() read it without the lock.
  std::atomic<bool> _open{false};
  std::int64_t _total_time = 0;
  int _interval = 0;
  bool _checksums = false;
};

// ---------------------------------------------------------------------------
// Following

int open_refusal(const std::string& path);

// The slots a live store gains, as an iterator that waits for each one.
class Follower {
 public:
  Follower(py::handle path, py::object start, py::object timeout, bool utc)
      : _path(to_path(path)) {
    if (!timeout.is_none()) {
      // NaN fails the first test and infinity the second. None is the way to wait without end, and
      // an infinite duration could not be converted to clock ticks.
      const double t = py::cast<double>(timeout);
      if (!(t >= 0) || !std::isfinite(t))
        throw korveth::StoreArgumentError("timeout must be None or seconds of at least 0, not " +
                                          std::string(py::repr(timeout)));
      _timeout = std::chrono::duration<double>(t);
    }
    // The place in the store is a stamp plus the number of slots with that stamp already passed.
    // The stamp alone would not do, since several writes within one second share it. If the newest
    // stamp is 500 and two slots bear it, following starts at 500 with 2 seen, and a third slot
    // stamped 500 still counts as new.
    std::int64_t after = 0, seen = 0;
    if (!start.is_none()) {
      const StoreEnds ends = [this] { return ends_now(); };
      // The slots stamped `after` are all handed on (none seen yet).
      after = to_seconds(start, rounding::up, "start", utc, ends);
    } else {
      // From now on: the slots stored so far are passed over.
      py::gil_scoped_release release;
      // Asked first so that a missing file raises with the system's errno, as open() would. It
      // throws a C++ type, because the GIL is released here.
      if (const int refused = open_refusal(_path)) throw korveth::StoreSystemError(_path, refused, "");
      korveth::Store store = korveth::Store::Open(_path, korveth::Store::Mode::kRead);
      if (const std::optional<korveth::Seconds> last = store.LastTime()) {
        after = last->time_since_epoch().count();
        // A range of one second, from the newest stamp to itself; walking through it counts the
        // slots that share that stamp. An empty store skips this and starts from stamp 0 with none
        // seen.
        korveth::SlotRange newest = store.Slots(after, after);
        for (const korveth::Slot& slot : newest) {
          (void)slot;
          ++seen;
        }
      }
      store.Close();
    }
    _follower.emplace(_path, after, seen);
  }

  const std::string& Path() const { return _path; }
  std::int64_t Lost() const { return _lost; }
  std::int64_t After() const { return _follower ? _follower->after() : _closed_after; }
  void Close() {
    if (!_follower) return;
    // Saved before the library's follower goes, so that `after` still answers on a closed object.
    _closed_after = _follower->after();
    _follower.reset();
  }

  py::object Next() {
    // A second thread can arrive while the first polls without the GIL. It is turned away before
    // it looks at the lists that poll() is filling.
    if (_busy) throw py::value_error("follower already executing");
    // Counted anew in each call, so the timeout limits the wait for one slot and not the length of
    // the whole iteration. Without a timeout this value is not looked at, as both tests of it ask
    // for `_timeout` first.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              _timeout.value_or(std::chrono::duration<double>(0)));
    for (;;) {
      // Slots already read go out first, ahead of the test for a closed follower, so those of the
      // last look can still be fetched after close().
      if (_next < _ready.size()) {
        korveth::FollowedSlot& got = _ready[_next];
        py::object slot = make_pair(
            g_slot_type, PyLong_FromLongLong(got.seconds),
            PyBytes_FromStringAndSize(_bytes[_next].data(),
                                      static_cast<Py_ssize_t>(_bytes[_next].size())));
        // The stamps and the bytes are two lists with one index, so they are emptied together once
        // the last pair has gone out. poll() appends and relies on finding them empty.
        if (++_next == _ready.size()) {
          _ready.clear();
          _bytes.clear();
          _next = 0;
        }
        return slot;
      }
      if (!_follower) throw py::value_error("I/O operation on a closed follower.");
      // Stays set while the GIL is away. poll() returns its failure instead of throwing, so the
      // line that clears the flag is reached in either case.
      _busy = true;
      std::exception_ptr failure;
      {
        py::gil_scoped_release release;
        failure = poll();
      }
      _busy = false;
      // Slots count for more than a failure: when a look yields some and then fails, they are
      // handed out, and the failure shows again at the next look if its cause is still there.
      if (!_ready.empty()) continue;
      const auto now = std::chrono::steady_clock::now();
      if (failure) {
        // A store being written or replaced is unreadable for a moment; a
        // failure that lasts is raised.
        if (!_failing_since) _failing_since = now;
        if (now - *_failing_since > std::chrono::seconds(5)) {
          _failing_since.reset();
          std::rethrow_exception(failure);
        }
      } else {
        _failing_since.reset();
      }
      // Tested after the look at the file, so a timeout of 0 still reads once and returns what it
      // finds before the iteration ends.
      if (_timeout && now >= deadline) throw py::stop_iteration();
      auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          _follower->interval() / 4);
      // Short intervals do not make the loop spin and long ones do not make it sluggish: the pause
      // stays between 20 and 250 ms, whatever the interval.
      pause = std::clamp<std::chrono::steady_clock::duration>(
          pause, std::chrono::milliseconds(20), std::chrono::milliseconds(250));
      // Keeps the last pause from running past the deadline: with 40 ms left, a pause of 250 ms
      // becomes 40 ms.
      if (_timeout && deadline - now < pause) pause = deadline - now;
      {
        py::gil_scoped_release release;
        // Python's signal handlers cannot run during the sleep. The limit of 250 ms also bounds
        // how long a Ctrl-C that falls into it goes unanswered.
        std::this_thread::sleep_for(pause);
      }
      // Ctrl-C ends the wait as KeyboardInterrupt.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

 private:
  // At most this many slots are read per look, so that a follower that
  // starts far back takes its slots in turns.
  static constexpr std::size_t kBatch = 32;

  // Runs without the GIL, so it fills C++ members and makes no Python object; Next() converts them
  // afterwards. A failure comes back as a value, for Next() to raise or to wait out.
  std::exception_ptr poll() {
    try {
      _follower->Poll(
          [this](const korveth::FollowedSlot& slot) {
            _ready.push_back(slot);
            // The bytes are copied into `_bytes` on the next line. The pointer in the kept slot is
            // cleared so that nothing reads through it after the callback has returned.
            _ready.back().data = nullptr;
            _bytes.emplace_back(slot.data ? slot.data : "", slot.size);
            // The answer tells the library whether to go on: true up to the 31st slot, false at
            // the 32nd, which is kept as well.
            return _ready.size() < kBatch;
          },
          [this](const korveth::FollowGap& gap) { _lost += gap.lost; });
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Serves a start such as "newest-10m", before the follower exists, by opening the store for one
  // short read. It throws StoreArgumentError where Store::Ends() uses bad_time: the GIL is still
  // released here, and bad_time would touch Python's error state.
  std::pair<std::int64_t, std::int64_t> ends_now() {
    py::gil_scoped_release release;
    korveth::Store store = korveth::Store::Open(_path, korveth::Store::Mode::kRead);
    const std::optional<korveth::Seconds> first = store.FirstTime(), last = store.LastTime();
    store.Close();
    if (!first || !last)
      throw korveth::StoreArgumentError(
          _path + ": the store holds no slots yet, so no time counts from its oldest or newest");
    return {first->time_since_epoch().count(), last->time_since_epoch().count()};
  }

  const std::string _path;
  std::optional<std::chrono::duration<double>> _timeout;
  std::optional<korveth::Follower> _follower;
  std::vector<korveth::FollowedSlot> _ready;  // stamps; the bytes are in _bytes
  std::vector<std::string> _bytes;
  std::size_t _next = 0;
  std::int64_t _lost = 0;
  std::int64_t _closed_after = 0;  // after() as it was when closed
  bool _busy = false;
  std::optional<std::chrono::steady_clock::time_point> _failing_since;
};

// ---------------------------------------------------------------------------
// Check

py::list findings_of(const korveth::CheckResult& r) {
  py::list out;
  for (const korveth::CheckFinding& f : r.findings) {
    // The text is decoded with "replace", so bytes that are not UTF-8 show up as replacement
    // characters instead of making the whole list fail.
    py::object item = make_pair(
        g_finding_type, PyLong_FromLongLong(f.offset),
        PyUnicode_DecodeUTF8(f.text.data(), static_cast<Py_ssize_t>(f.text.size()), "replace"));
    PyObject* rule =
        PyUnicode_FromStringAndSize(f.rule.data(), static_cast<Py_ssize_t>(f.rule.size()));
    if (!rule) throw py::error_already_set();
    // Fills the third field, which make_pair leaves unset. It takes over the reference to `rule`.
    PyStructSequence_SetItem(item.ptr(), 2, rule);
    out.append(item);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Compaction

// File bytes over live bytes, as `ulvstore compact --json` gives it; 0 for a
// store without payload.
double ratio_of(const korveth::CompactFigures& f) {
  return f.live_bytes > 0 ? static_cast<double>(f.file_bytes) / static_cast<double>(f.live_bytes)
                          : 0.0;
}

// The errno with which the system refuses to open `path` for reading, 0
// when it opens: a missing or unreadable store is an OSError of that errno
// in every call, as open() raises it.
int open_refusal(const std::string& path) {
  // Both records are cleared first, so that whatever they hold after a failed open belongs to that
  // open and not to an earlier call on this thread. The function uses no Python, and its callers
  // run it with the GIL released.
  errno = 0;
  korveth::platform::ClearOsError();
  std::unique_ptr<korveth::platform::File> file =
      korveth::platform::CurrentEnv()->Open(path.c_str(), korveth::platform::OpenMode::kRead);
  if (file) {
    file->Close();
    return 0;
  }
  // The platform's record comes first, then errno, and EIO stands in when neither says anything.
  // The callers take 0 for an open file, so a failure has to come out as something else.
  const korveth::platform::OsError os = korveth::platform::LastOsError();
  if (os.call != nullptr && os.error != 0) return os.error;
  return errno != 0 ? errno : EIO;
}

// Compacts the store in `path`. The library refuses (busy) while another
// program claims the store or any object has it open for writing: such a
// writer would go on writing to the replaced file and lose its writes.
korveth::CompactResult compact(py::handle path, bool checksums) {
  // The name is converted before the GIL is released. Inside the block there are only library
  // calls and plain values; the Python errors are set after it, once the GIL is back.
  const std::string name = to_path(path);
  korveth::CompactResult result;
  korveth::platform::OsError os;
  int refused = 0;
  {
    py::gil_scoped_release release;
    refused = open_refusal(name);
    if (refused == 0) {
      korveth::CompactOptions options;
      options.add_checksums = checksums;
      // Cleared again, so that an error found after the compaction comes from the compaction and
      // not from the trial opening.
      korveth::platform::ClearOsError();
      result = korveth::CompactStore(name.c_str(), options);
      // Copied at once, on the thread that ran the compaction, before a later call can overwrite
      // the record.
      os = korveth::platform::LastOsError();
    }
  }
  if (refused != 0) {
    set_os_error(refused, "", name);
    throw py::error_already_set();
  }
  // A step the system refused (a full disk, a rename): its errno, the
  // store's name, and the compaction's words as the message's reason.
  if ((result.status == korveth::CompactStatus::kFailed ||
       result.status == korveth::CompactStatus::kUnreadable) &&
      os.call != nullptr && os.error != 0) {
    // Built here and not through set_os_error, because the message joins two texts: the system's
    // words for the errno and, in brackets, the summary that tells which step failed. The
    // temporary string lives until the call has copied it.
    PyObject* value = PyObject_CallFunction(
        os_class_for(os.error), "isN", os.error,
        (std::string(std::strerror(os.error)) + " (" + result.summary + ")").c_str(),
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (value) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
      Py_DECREF(value);
    }
    throw py::error_already_set();
  }
  PyObject* error = nullptr;
  // Success returns from inside the switch, and the cases that leave it raise. An unreadable or
  // failed compaction arrives here when the system gave no errno; it then becomes a StoreIOError
  // that carries the summary alone.
  switch (result.status) {
    case korveth::CompactStatus::kCompacted:
      return result;
    case korveth::CompactStatus::kBusy:
      error = g_store_busy;
      break;
    case korveth::CompactStatus::kDamaged:
      error = g_damaged_store;
      break;
    case korveth::CompactStatus::kUnreadable:
    case korveth::CompactStatus::kFailed:
      error = g_store_io_error;
      break;
  }
  // The summary leads with the status ("busy: ..."); the message is the reason.
  std::string message = result.summary;
  // Finds the end of the leading status word. From "busy: s.ulv is in use" the text after the
  // first ": " is kept, which leaves "s.ulv is in use". Other statuses keep the summary whole.
  const std::size_t colon = message.find(": ");
  if (result.status == korveth::CompactStatus::kBusy && colon != std::string::npos)
    message = message.substr(colon + 2);
  PyErr_SetString(error, message.c_str());
  throw py::error_already_set();
}

// Sets the Python exception for a failure of the library, of the facade or
// of this module; any other exception is left to propagate.
void translate(std::exception_ptr p) {
  // Called by pybind11 with the GIL held. Handlers are tried from top to bottom, so a type has to
  // stand above any base class of it. An exception that no handler takes leaves this function
  // again, which is how pybind11 knows to ask its other translators; std::bad_alloc, for example,
  // becomes MemoryError there.
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const char* message) {
    set_library_error(message);
  } catch (const korveth::StoreSystemError& e) {
    set_os_error(e.code().value(), e.code().message(), e.path());
  } catch (const korveth::DamagedStoreError& e) {
    PyErr_SetString(g_damaged_store, e.what());
  } catch (const korveth::StoreArgumentError& e) {
    PyErr_SetString(g_invalid_argument, e.what());
  } catch (const korveth::StoreBusyError& e) {
    PyErr_SetString(g_store_busy, e.what());
  } catch (const korveth::StoreError& e) {
    // io.UnsupportedOperation is what Python's own files raise for a write to a file opened for
    // reading, and it can be caught as OSError or as ValueError.
    if (e.message() == "read-only") {
      py::object unsupported = py::module_::import("io").attr("UnsupportedOperation");
      PyErr_SetString(unsupported.ptr(), e.what());
    } else if (class_for(e.message().c_str()) == g_store_io_error) {
      // set_os_error puts the path in front of the reason. Where what() already begins with it,
      // that part is cut off: for "s.ulv" 5 + 2 = 7 characters go. Left in, the name would appear
      // twice.
      std::string why = e.what();
      if (!e.path().empty() && why.compare(0, e.path().size() + 2, e.path() + ": ") == 0)
        why.erase(0, e.path().size() + 2);
      set_os_error(0, why, e.path());
    } else {
      PyErr_SetString(class_for(e.message().c_str()), e.what());
    }
  } catch (const closed_store&) {
    PyErr_SetString(PyExc_ValueError, "I/O operation on a closed store.");
  } catch (const forked_store&) {
    PyErr_SetString(g_store_error,
                    "The store was opened by another process: a Store does not survive fork(); "
                    "open it again in the child.");
  } catch (const korveth::FileError& e) {
    // With an errno the system's text is used and the reason would be ignored, so it stays empty.
    // Without one the whole text of the exception is the message, and the path is left out so that
    // it is not added in front.
    set_os_error(e.error(), e.error() != 0 ? std::string() : e.what(),
                 e.error() != 0 ? e.path() : std::string());
  }
}

// As translate(), for an exception caught where pybind11 does not see it.
void set_python_error(std::exception_ptr failure) {
  // For code that Python calls directly, such as the step of a SlotIterator, where a C++ exception
  // must not pass through Python's C frames. The last handlers turn whatever translate() lets
  // through into a Python error. Needs the GIL.
  try {
    translate(failure);
  } catch (const std::bad_alloc&) {
    // Has to precede the handler for std::exception, the base of bad_alloc, or a lack of memory
    // would be reported as a RuntimeError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown failure");
  }
}

}  // namespace

// Runs at import. The order counts: a base exception class is made before the classes built on it,
// and the classes, the datetime objects and the C types exist before Python can call a function
// that uses these globals. If a step throws, the import fails with that error.
PYBIND11_MODULE(korveth_ulv, m) {
  m.doc() = R"doc(Read, write, extract, check and compact korveth_ulv stores.

A store is one file holding a rolling window of binary payloads, one slot per
interval of seconds; once the ring is full each write overwrites the oldest
slot.

    with korveth_ulv.Store("cam.ulv", "w", total_time=3600) as store:
        store.write(b"payload")
    with korveth_ulv.Store("cam.ulv") as store:
        for slot in store.slots():
            print(slot.time, len(slot.data))

Times returned are int seconds since the Unix epoch
(datetime.fromtimestamp(t, timezone.utc) converts). Wherever a time is
taken, any of these is accepted: an int or a float (a fraction rounds so
that a range keeps the whole seconds within it); a datetime, a
timezone-aware one as it says, a naive one as local time (as
datetime.timestamp() and the ulvstore tool take it; utc=True takes it as
UTC); a date, its midnight; a timedelta, added to now (timedelta(minutes=-5)
is five minutes ago); or a string in any form the tool's --from takes:
"-1h", "1h ago", "+5m", "today", "yesterday 10:00", "10:00", "@1797933600",
"now-1h", "newest-10m", "oldest+1h", "2026-12-22 10:00", "...T10:00Z".

Failures of the library are raised as subclasses of StoreError:
DamagedStoreError (the file holds no sound store), InvalidArgumentError
(also a ValueError: a mode, a geometry, a geometry that differs from the
store's, a range, a time), StoreIOError (also an OSError with errno,
strerror and filename; for a missing file, a refused permission, a
directory and an existing target it is also FileNotFoundError,
PermissionError, IsADirectoryError or FileExistsError, as open() raises
them), and StoreBusyError from compact() while a writer has the store open.
DamagedStore, InvalidArgument and StoreBusy are the same classes under their
earlier names. write() on a store opened "r" raises io.UnsupportedOperation.

Threads: the GIL is released around every call that touches a file, so
threads that each use their own Store (or iterator) run in parallel. An object
is meant for one thread at a time; calls from two threads on one object wait
for each other.

Processes: a Store does not survive fork(). The child shares the parent's open
file, and with it the locks that keep writers apart, so a Store used in the
child raises StoreError on every call but close(); open the store again in
the child (as with sqlite3 connections).

New files (mode "w", extract()) are written aside and renamed into place once
whole: a failure leaves no partial store behind.)doc";

  PyObject* os_error = PyExc_OSError;
  g_store_error = new_class(m, "StoreError", PyExc_Exception,
                            "A failure reported by the library; str() is its message.");
  g_damaged_store = new_class(m, "DamagedStoreError", g_store_error,
                              "The file does not hold a sound store (\"Damaged ...\"); check() "
                              "lists what is wrong.");
  g_skipped_slot_warning = new_class(
      m, "SkippedSlotWarning", PyExc_UserWarning,
      "A slot that slots(skip_damaged=True) left out: time, rank, offset (of the slot record), "
      "rule and why name it.");
  {
    // Defaults on the class, so that reading an attribute works on an instance made without them,
    // as when Python code creates the warning itself. SlotPass sets the real values on each
    // instance.
    py::handle cls(g_skipped_slot_warning);
    cls.attr("time") = 0;
    cls.attr("rank") = 0;
    cls.attr("offset") = 0;
    cls.attr("rule") = "";
    cls.attr("why") = "";
  }
  {
    // Two bases, so that both "except StoreError" and "except ValueError" catch a refused value.
    // StoreError stands first, which places it ahead of ValueError in the lookup order.
    py::tuple bases = py::make_tuple(py::handle(g_store_error), py::handle(PyExc_ValueError));
    g_invalid_argument = new_class(m, "InvalidArgumentError", bases.ptr(),
                                   "A value the library refuses: a total time or interval, a data "
                                   "size, a mode, a geometry that does not match the file, a "
                                   "range; also a ValueError.");
  }
  {
    // The OSError base supplies errno, strerror and filename and fills them from the three
    // arguments that set_os_error passes.
    py::tuple bases = py::make_tuple(py::handle(g_store_error), py::handle(os_error));
    g_store_io_error = new_class(m, "StoreIOError", bases.ptr(),
                                 "A file could not be opened, read or written; also an OSError "
                                 "with errno, strerror and filename as open() sets them.");
  }
  // Pairs a global to fill with its class name and the OSError subclass to mix in. A further errno
  // class needs an entry here, a global, and a case in os_class_for.
  struct os_mix {
    PyObject** cls;
    const char* name;
    PyObject* os_class;
  };
  for (const os_mix& mix : {os_mix{&g_not_found, "StoreFileNotFoundError", PyExc_FileNotFoundError},
                            os_mix{&g_permission, "StorePermissionError", PyExc_PermissionError},
                            os_mix{&g_is_directory, "StoreIsADirectoryError", PyExc_IsADirectoryError},
                            os_mix{&g_file_exists, "StoreFileExistsError", PyExc_FileExistsError}}) {
    // StoreIOError must exist by now, as it is the first base of each mix. A missing file can then
    // be caught as FileNotFoundError, StoreIOError, StoreError or OSError.
    py::tuple bases = py::make_tuple(py::handle(g_store_io_error), py::handle(mix.os_class));
    *mix.cls = new_class(m, mix.name, bases.ptr(),
                         "A StoreIOError that is also the OSError subclass open() raises for "
                         "its errno.");
  }
  g_store_busy = new_class(m, "StoreBusyError", g_store_error,
                           "The store is in use by a writer that the operation must not run "
                           "beside (compact() while a Store is open for writing, a second "
                           "Store opened for writing).");
  // The names of earlier releases, kept for the programs that use them.
  m.attr("DamagedStore") = py::handle(g_damaged_store);
  m.attr("InvalidArgument") = py::handle(g_invalid_argument);
  m.attr("StoreBusy") = py::handle(g_store_busy);
  // Registered after the classes exist, since translate() passes these globals to Python without
  // testing them for null.
  py::register_exception_translator(&translate);

  py::module_ datetime = py::module_::import("datetime");
  // release() gives up the wrapper's ownership without dropping the reference, so these objects
  // stay alive for the whole process, and no destructor of a global has to run when the
  // interpreter may already be gone.
  g_datetime_type = py::object(datetime.attr("datetime")).release().ptr();
  g_date_type = py::object(datetime.attr("date")).release().ptr();
  g_timedelta_type = py::object(datetime.attr("timedelta")).release().ptr();
  g_utc = py::object(datetime.attr("timezone").attr("utc")).release().ptr();
  // The epoch carries UTC because to_seconds subtracts it from aware datetimes, and Python raises
  // TypeError when one side of a subtraction has a zone and the other has none.
  g_epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = py::handle(g_utc))
                .release()
                .ptr();

  g_slot_type = new_struct_type(m, &g_slot_desc, "Slot");
  g_finding_type = new_struct_type(m, &g_finding_desc, "Finding");

  g_payload_type = new_plain_type(m, &g_payload_spec, "_Payload");
  g_slot_iterator_type = new_plain_type(m, &g_slot_iterator_spec, "SlotIterator");

  py::class_<Store>(m, "Store", R"doc(Store(path, mode="r", total_time=None, interval=None, *, checksums=True, shared=False, timeout=5.0)

Opens the store in `path` (str, bytes or os.PathLike).

mode "r" reads an existing store; "a" goes on writing an existing store, or
creates it when missing; "w" writes a new store in place of what is at the
path (a link itself, never the file it names).

timeout: while another program holds the store for all of its writes (a
recorder, a compaction), "a" and "w" wait up to this many seconds, then
raise StoreBusy naming the holder's pid; 0 refuses at once, None waits for
ever. Ctrl-C ends the wait with KeyboardInterrupt. "w" never replaces a
store that a program is writing: StoreBusy at once.

A new store covers `total_time` seconds in slots of `interval` seconds
(default 1); the total time must be a positive multiple of the interval. An
existing store keeps its own total time, and its own interval when
`interval` is None; a given interval must equal the file's.

A store that this call creates keeps a CRC-32C of every chunk, checked
wherever a payload is read: a chunk that does not match raises
DamagedStoreError, and a payload a power cut left torn is never returned as
good. checksums=False leaves them out. An existing store keeps what it was
created with.

A store opened for writing ("a" or "w") is the file's only writer until it
is closed: its writes take no lock each, any other writer (in this process
or another) waits as it opens until then, and compact() raises StoreBusyError.
Opening it raises StoreBusyError at once while another writer has the file open
or claimed. shared=True opens it to write in turn with other writers
instead: each write takes the writers' lock for its own span.

Raises StoreIOError for a file that cannot be opened, InvalidArgumentError for a
refused value (a new store without total_time, a wrong interval, an unknown
mode), DamagedStoreError for a file that is not a sound store.

A Store is a context manager that closes it on exit; iterating it is
iterating slots(). Operations after close raise ValueError.)doc")
      .def(py::init<py::handle, const std::string&, py::object, py::object, bool, bool, py::object>(),
           py::arg("path"), py::arg("mode") = "r", py::arg("total_time") = py::none(),
           py::arg("interval") = py::none(), py::kw_only(), py::arg("checksums") = true,
           py::arg("shared") = false, py::arg("timeout") = 5.0)
      .def_property_readonly("checksums", &Store::Checksums,
                             "Whether the store keeps a CRC-32C of every chunk.")
      .def_property_readonly("path", &Store::Path, "The file name as given.")
      .def_property_readonly("mode", &Store::Mode, "\"r\", \"a\" or \"w\".")
      .def_property_readonly("total_time", &Store::TotalTime, "Seconds that the ring covers.")
      .def_property_readonly("interval", &Store::Interval, "Seconds per slot.")
      .def_property_readonly("closed", &Store::Closed, "Whether close() has been called.")
      .def("close", &Store::Close, "Flushes and closes the file. A second call does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](Store& s, py::handle, py::handle, py::handle) {
             s.Close();
             // A false result lets an exception from the body of the with statement go on to the
             // caller; a true one would swallow it.
             return false;
           })
      .def("write", &Store::Write, py::arg("data"), py::kw_only(), py::arg("stamp") = py::none(),
           R"doc(write(data, *, stamp=None) -> int

Stores the bytes of `data` (any C-contiguous bytes-like object: bytes,
bytearray, memoryview, array, a numpy array) in the next slot, stamped with
the current second (never earlier than the newest stored stamp), and returns
the stamp. stamp= gives the slot a stamp of its own instead (any time
slots() takes, rounded down to its second), for a copy that keeps the stamps
its slots had elsewhere; a stamp before the newest stored one raises
InvalidArgumentError and writes nothing. Empty data stores a slot without data. The bytes are handed to the
library without a copy. A non-contiguous buffer is refused by its exporter
(BufferError; numpy raises ValueError), an object without the buffer protocol
raises TypeError.)doc")
      .def_property_readonly("first_time", &Store::FirstTime,
                             "Stamp of the oldest stored slot as the file holds it now; None "
                             "while nothing is written.")
      .def_property_readonly("last_time", &Store::LastTime,
                             "Stamp of the newest stored slot as the file holds it now; None "
                             "while nothing is written.")
      .def("__len__", &Store::Length,
           "Slots written so far as the header counts them (the ring's size once wrapped), "
           "read without the ring. On a store a lost write left with a slot never written "
           "(check() says \"interrupted\") it counts that slot, which iteration reads past.")
      .def("info", &Store::Info, R"doc(info() -> dict

The store's geometry and space use, read from the file now, with the keys,
nesting and figures of `ulvstore info --json`:

  file           the file name as given
  file_bytes     the file's size
  total_time     seconds that the ring covers
  interval       seconds per slot
  ring_slots     slots in the ring (total_time / interval)
  slots_written  slots written so far (== ring_slots once wrapped)
  fill           slots_written / ring_slots
  wrapped        whether the writer has wrapped around the ring
  wraps          how often it has
  oldest         {"time": stamp, "iso": "YYYY-MM-DDTHH:MM:SSZ"} of the oldest
                 stored slot (UTC), None while empty
  newest         the same for the newest stored slot
  duration       seconds the stored slots cover (newest - oldest + interval),
                 0 while empty
  live           the chunks that the stored slots name: {"chunks": count,
                 "bytes": bytes they take with their headers, "size": their
                 payload, "capacity": their capacity}
  free           the freed chunks kept for reuse: {"chunks", "bytes"}
  file_per_live  file_bytes / live["size"], 0.0 while there is no payload;
                 compact() brings it down to about 1

Raises DamagedStoreError for a store that check() finds damaged (check() lists
the faults); a store being written meanwhile is read again rather than
reported damaged.)doc")
      .def("slots", &Store::Slots, py::arg("start") = py::none(), py::arg("end") = py::none(),
           py::kw_only(), py::arg("copy") = true, py::arg("utc") = false,
           py::arg("skip_damaged") = false,
           R"doc(slots(start=None, end=None, *, copy=True, utc=False, skip_damaged=False) -> iterator of Slot

The stored slots stamped from `start` to `end` (both included; None for the
oldest and the newest), oldest first, each as Slot(time, data). `data` is
bytes, or with copy=False a read-only memoryview of the buffer the library
read it into (one copy less; it stays valid as long as it is referenced).
Times of any kind the module takes (see help(korveth_ulv)): "newest-10m"
counts from the store's newest stamp. A naive datetime and a time string
without a zone are local time, as datetime.timestamp() takes it; with
utc=True UTC (the tool's --utc). A range wholly before or after the stored
slots raises InvalidArgumentError naming both, as the tool refuses it; an
empty store, a reversed range or a gap of the recording gives no slot.

The iterator reads through a reader of its own, so writing the store or
running another pass meanwhile disturbs neither; it sees each slot as the
writers have left it when it reaches it.

On damage the iterator raises DamagedStoreError after the slots before it.
With skip_damaged=True it reads past damage instead (what `ulvstore cat
--skip-damaged` reads): every slot of the range found intact, and for each
slot it leaves out a SkippedSlotWarning (warnings.warn), issued before the
next slot is returned, whose attributes time, rank, offset (of the slot
record), rule ("chunk-stamp") and why name it. Collect them with
warnings.catch_warnings(record=True), or make them errors with a filter.
It reads the file as it finds it: for a store no writer is at.)doc")
      .def("__iter__",
           [](Store& s) { return s.Slots(py::none(), py::none(), true, false, false); })
      .def("extract", &Store::Extract, py::arg("start"), py::arg("end"), py::arg("path"),
           py::kw_only(), py::arg("overwrite") = false, py::arg("utc") = false,
           py::arg("checksums") = true,
           R"doc(extract(start, end, path, *, overwrite=False, utc=False, checksums=True) -> int

Copies exactly the slots stamped from `start` to `end`, both included (None
for the oldest and the newest; a range reaching past either end keeps what
the store holds) into a new store in `path`, each with its stamp and bytes,
and returns how many it copied. When no stored slot lies in the range (an
empty store, a range before or after what it holds or in a gap of the
recording) it returns 0 and makes no file. Damage it meets raises
DamagedStore, and no file is made. An existing file at `path` raises FileExistsError
(StoreFileExistsError) unless overwrite=True; `path` naming this store's own
file raises InvalidArgumentError. Naive datetimes as in slots(). The new
store keeps payload checksums unless checksums=False and this store has
none.)doc")
      .def("__repr__", [](Store& s) {
        return "<korveth_ulv.Store " + std::string(py::repr(py::str(s.Path()))) + " mode='" +
               s.Mode() + "'" + (s.Closed() ? " closed" : "") + ">";
      });

  py::class_<Follower>(m, "Follower", R"doc(Follower(path, start=None, *, timeout=None, utc=False)

The slots that the store in `path` gains as a writer stores them, as an
iterator of Slot(time, data) that waits for each new one, as `ulvstore cat
--follow` does. Without `start` it hands on the slots stored from now on;
with `start` (any time slots() takes) the stored slots from then on first.
Each slot is handed on once; a store that a compaction or a new file
replaces is followed on from the last slot handed on. Slots the writer
overwrote before they could be read are counted in `lost`.

Waits for ever by default (Ctrl-C raises KeyboardInterrupt); with timeout=
seconds, the iteration ends once that long passes without a new slot. A
store that stays unreadable for seconds raises as Store does; a missing
file raises FileNotFoundError. A context manager that closes it on exit.)doc")
      .def(py::init<py::handle, py::object, py::object, bool>(), py::arg("path"),
           py::arg("start") = py::none(), py::kw_only(), py::arg("timeout") = py::none(),
           py::arg("utc") = false)
      .def_property_readonly("path", &Follower::Path, "The file name as given.")
      .def_property_readonly("lost", &Follower::Lost,
                             "Slots overwritten before they could be read, so far.")
      .def_property_readonly("after", &Follower::After,
                             "The stamp of the last slot handed on (or the one following "
                             "started after).")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Follower::Next)
      .def("close", &Follower::Close, "Closes the store's file. A second call does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Follower& f, py::handle, py::handle, py::handle) {
        f.Close();
        return false;
      });

  py::class_<korveth::CheckResult>(m, "CheckResult", "What check() found.")
      .def_property_readonly(
          "status",
          [](const korveth::CheckResult& r) {
            return korveth::CheckVerdictName(korveth::VerdictOf(r));
          },
          "What was found, in the words of `ulvstore check --json`: \"sound\", \"damaged\", "
          "\"interrupted\" (damage that the next writer mends), \"not-a-store\" (the file "
          "holds no store at all: too short, or not a store's header) or \"unreadable\" (the "
          "file cannot be opened or read).")
      .def_property_readonly(
          "sound", [](const korveth::CheckResult& r) { return r.status == korveth::CheckStatus::kSound; },
          "True when no violation was found.")
      .def_property_readonly("findings", &findings_of,
                             "The violations in the order found, as Finding(offset, text); at "
                             "most 1000 of them.")
      .def_readonly("total_findings", &korveth::CheckResult::total_findings,
                    "Violations found in all.")
      .def_property_readonly("problems", &findings_of,
                             "findings, by the name of `ulvstore check --json`.")
      .def_readonly("total_problems", &korveth::CheckResult::total_findings,
                    "total_findings, by the name of `ulvstore check --json`.")
      .def_property_readonly(
          "ok", [](const korveth::CheckResult& r) { return r.status == korveth::CheckStatus::kSound; },
          "sound, by the name of `ulvstore check --json`.")
      .def_property_readonly(
          "summary",
          [](const korveth::CheckResult& r) {
            // A file that holds no store has its reason in a field of its own, which is put into
            // words here; the library's summary serves the other results.
            if (!r.not_a_store.empty()) return "not a store file (" + r.not_a_store + ")";
            return r.summary;
          },
          "One line that sums up; \"not a store file (REASON)\" for a file that holds no "
          "store.")
      .def_readonly("interrupted_write", &korveth::CheckResult::interrupted_write,
                    "For a damaged store: what a crash left in the middle of a write, which the "
                    "next writer (opening it with mode \"a\") mends.")
      .def_readonly("file_size", &korveth::CheckResult::file_size)
      .def_readonly("slots", &korveth::CheckResult::slots)
      .def_readonly("written_slots", &korveth::CheckResult::written_slots)
      .def_readonly("slots_written", &korveth::CheckResult::written_slots,
                    "written_slots, by the name of `ulvstore info --json`.")
      .def_readonly("slots_with_data", &korveth::CheckResult::slots_with_data)
      .def_readonly("free_items", &korveth::CheckResult::free_items)
      .def_readonly("filled_free_items", &korveth::CheckResult::filled_free_items)
      .def("__repr__", [](const korveth::CheckResult& r) {
        return "<korveth_ulv.CheckResult " + r.summary + ">";
      });

  m.def(
      "check",
      [](py::handle path, bool deep) {
        // The same pattern as in compact(): the name is converted under the GIL, the file is read
        // without it, and an error is raised after it has been taken back.
        const std::string name = to_path(path);
        int refused = 0;
        korveth::CheckResult result;
        {
          py::gil_scoped_release release;
          // A file that cannot be opened raises as open() would and is not checked at all. What
          // the check finds in a file that opens is returned as a result instead.
          refused = open_refusal(name);
          if (refused == 0)
            result = korveth::CheckStore(name.c_str(), deep ? korveth::inspect::Scope::kPayloads
                                                            : korveth::inspect::Scope::kAll);
        }
        if (refused != 0) {
          set_os_error(refused, "", name);
          throw py::error_already_set();
        }
        return result;
      },
      py::arg("path"), py::kw_only(), py::arg("deep") = false,
      R"doc(check(path, *, deep=False) -> CheckResult

Checks the store in `path` against every invariant of the format (only reads
it). Never raises for what it finds in the file; the status names it as
`ulvstore check` does: "sound"; "damaged" with its findings, each naming the
rule broken; "interrupted" for what a write cut short leaves, which the next
writer (mode "a") mends; "not-a-store" for a file that holds no store at all
(an empty file, junk); "unreadable" for a file that cannot be read. A file
that cannot be opened raises the OSError open() raises (FileNotFoundError,
PermissionError, IsADirectoryError), with errno and filename.
A store with no slot written yet is sound. With deep=True, as `ulvstore check
--deep`, the payload of every written slot of a store with checksums is also
compared with its chunk's sum (every payload is read once): a mismatch is a
finding of rule "chunk-checksum" and the store is "damaged".)doc");

  py::class_<korveth::CompactFigures>(m, "CompactFigures",
                                      "How much of a store file holds data, before or after "
                                      "compact().")
      .def_readonly("file_bytes", &korveth::CompactFigures::file_bytes, "Size of the file.")
      .def_readonly("live_bytes", &korveth::CompactFigures::live_bytes,
                    "Payload of the written slots.")
      .def_readonly("live_capacity", &korveth::CompactFigures::live_capacity,
                    "Capacity of the chunks the written slots name.")
      .def_readonly("slots_with_data", &korveth::CompactFigures::slots_with_data,
                    "Written slots that hold data.")
      .def_property_readonly("ratio", &ratio_of,
                             "file_bytes / live_bytes; 0.0 for a store without payload.")
      .def("as_dict",
           [](const korveth::CompactFigures& f) {
             py::dict d;
             d["file_bytes"] = f.file_bytes;
             d["live_bytes"] = f.live_bytes;
             d["live_capacity"] = f.live_capacity;
             d["slots_with_data"] = f.slots_with_data;
             // Calls the same function as the `ratio` property, so the dict and the attribute
             // agree, including the 0.0 for a store without payload.
             d["ratio"] = ratio_of(f);
             return d;
           },
           "The figures as a dict, with the keys of `ulvstore compact --json`.")
      .def("__repr__", [](const korveth::CompactFigures& f) {
        return "<korveth_ulv.CompactFigures file_bytes=" + std::to_string(f.file_bytes) +
               " live_bytes=" + std::to_string(f.live_bytes) + ">";
      });

  py::class_<korveth::CompactResult>(m, "CompactResult", "What compact() did.")
      .def_property_readonly(
          "status",
          [](const korveth::CompactResult& r) { return korveth::CompactStatusName(r.status); },
          "\"compacted\" (any other status is raised).")
      .def_readonly("summary", &korveth::CompactResult::summary, "One line that sums up.")
      .def_readonly("before", &korveth::CompactResult::before, "The figures of the original file.")
      .def_readonly("after", &korveth::CompactResult::after, "The figures of the compacted file.")
      .def_readonly("slots", &korveth::CompactResult::slots, "Slots in the ring.")
      .def_readonly("written_slots", &korveth::CompactResult::written_slots,
                    "Slots written, all of them kept.")
      .def_readonly("slots_written", &korveth::CompactResult::written_slots,
                    "written_slots, by the name of `ulvstore compact --json`.")
      .def("__repr__", [](const korveth::CompactResult& r) {
        return "<korveth_ulv.CompactResult " + r.summary + ">";
      });

  m.def("compact", &compact, py::arg("path"), py::kw_only(), py::arg("checksums") = false,
        R"doc(compact(path, *, checksums=False) -> CompactResult

Rewrites the store in `path` without the room that recycling has left
behind: every written slot with its stamp and bytes, in a chunk as large as
its data, no free list. The new file is written beside the original, synced,
and renamed over it, so a reader finds either whole store. The slots read
back as before and the next write goes to the slot it would have gone to.
checksums=True gives the compacted store payload checksums; a store that
has them keeps them, and a chunk that does not match its checksum makes the
compaction raise DamagedStoreError.

Raises StoreBusyError while any Store (in this process or another) has the file
open for writing, or another program holds a writer's claim on it: a writer
would go on writing to the replaced file and lose its writes. Raises
DamagedStoreError for a store that breaks a rule of the format (check() lists its
faults), and StoreIOError for a file that cannot be opened or read, or
when writing, syncing or renaming the new file fails; the message is the
compaction's summary, and the original file is as it was.)doc");

  m.def(
      "_set_clock",
      [](py::object t) {
        if (t.is_none()) {
          // A null source hands the stamps back to the system clock. The test clock keeps its last
          // value, which has no effect until it is installed again.
          korveth::platform::SetTimeSource(nullptr);
          return;
        }
        // The value is stored before the function is installed, so the next write of this thread
        // does not pick up the 0 that the clock starts with. A naive datetime counts as UTC here,
        // which keeps a test's stamps the same in every time zone.
        g_test_clock.store(to_seconds(t, rounding::down, "t", true), std::memory_order_relaxed);
        korveth::platform::SetTimeSource(&test_clock);
      },
      py::arg("t"),
      "For tests only: stamp every later write of this process with `t` (int or datetime); "
      "None gives the stamps back to the system clock.");
}
