/*
 * vx_abi.h - the binary interface between a vx module library and a host.
 *
 * This is the whole contract. A module library is a shared object that exports exactly two C functions,
 * getModuleProperties and makeModule. Everything after makeModule goes through two records of function
 * pointers, one per direction:
 *
 *   VxHostServices  the host's record, handed to makeModule; the module calls into the host through it.
 *   VxModuleRecord  the instance's record, answered by makeModule; the host calls into the instance through it.
 *
 * Both records begin with abiVersion. A host checks the instance record's version before any other call on it,
 * and a module refuses (makeModule answers null) a host record of another version.
 *
 * Life of one processing instance (kind VX_KIND_PROCESS), in this order:
 *   1. makeModule(0, 1, services, handle)            -> record
 *   2. record->describePin(record, 0, &p), 1, 2 ...  until it answers 0
 *   3. record->setSampleRate, record->setBlockSize   (before open; defaults 44100 Hz and 1024)
 *   4. record->open(record)
 *   5. record->pinChanged(...) for every input pin, then again at every change, each at its exact sample clock
 *   6. record->process(...) on the stretches between notifications
 *   7. record->destroy(record)
 * The host makes these calls one at a time per instance; a module takes no locks.
 *
 * Each call below carries a tag saying where it may be made, in the manner of a thread annotation:
 *   [main thread]       any one thread of the host's, not while the same instance processes
 *   [audio thread]      the thread that runs the instance's routine; real-time: the call must not block, allocate,
 *                       lock or log
 *   [any thread]        several threads of the host's at once (for different instances)
 * and the state the instance must be in: [before open], [after open], [open time] (inside open itself).
 *
 * Sample values are 32-bit floats; 1.0 stands for 10 V.
 *
 * What modules may rely on, and the modules of this project do:
 *   Buffers     Every float pin's buffer is blockSize samples, bound before open and never moved. An output buffer
 *               is the instance's alone: the host reads it and never writes it, so what the module wrote persists
 *               between calls and between blocks (sample k holds what the last call covering k wrote there). The
 *               oscillator's hold repeats the sample before its stretch, at offset 0 the last of the buffer; the
 *               filter's settle check reads the whole block it has written.
 *   Aliasing    An input's buffer may be another instance's output buffer, and two inputs of one instance may share
 *               a buffer, but an input never shares a buffer with an output of the same instance (a patch whose
 *               connections form a cycle is refused). A routine may therefore treat its output pointers as
 *               __restrict against its inputs; it never writes an input.
 *   Clock       Sample clocks count the samples of a session modulo 2^31: a clock is never negative, and after
 *               2147483647 comes 0 (after 12 h 25 min at 48 kHz, 3 h 6 min at 192 kHz). A host that runs longer
 *               keeps a wider clock of its own and passes its low 31 bits (vxhost and the LV2 bridge do). A module
 *               that works out a later clock adds modulo 2^31 (the kit's SampleClockAfter) and compares two clocks
 *               by their difference modulo 2^31, never with < on the raw values.
 *               Rationale: sessions run for days; 32-bit clocks stay in every record's layout, and a clock that
 *               wraps to 0 rather than to a negative value keeps the arithmetic of modules written before the rule
 *               free of overflow.
 */
#ifndef VX_ABI_H
#define VX_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header. Bumped on any change to a record's layout or to the meaning of a call.
 * Version 2 appended VxModuleRecord.extension and changed nothing else: a host reads that slot only from records
 * of version 2 or later, and a module takes a host record of version 1 or 2 (its layout is the same). */
#define VX_ABI_VERSION 2
/* The oldest version of either record this header still reads. */
#define VX_ABI_OLDEST_VERSION 1

/* The SDK version every module writes into ModuleDescription.sdkVersion. */
#define VX_SDK_VERSION 2230

/* makeModule kinds. */
#define VX_KIND_PROCESS 1
#define VX_KIND_GUI 2

/* Pin directions and data types, as SEPinProperties carries them. */
#define DR_IN 0
#define DR_OUT 1
#define DT_LIST 0
#define DT_FSAMPLE 5

/* Input pin states, as the host passes them to pinChanged. A module treats every state but streaming as a
 * static value. VX_PIN_CHANGED is seen only inside the change handler; the kit resets it to static afterwards. */
#define VX_PIN_STATIC 0
#define VX_PIN_CHANGED 1
#define VX_PIN_STREAMING 2

/* Output states, as a module reports them with setOutputState. */
#define VX_OUTPUT_STATIC 1
#define VX_OUTPUT_STREAMING 2

/*
 * Module description record. The host passes it in (fields as it likes), getModuleProperties writes name,
 * uniqueId, aboutText and sdkVersion and leaves the rest alone. The texts are static zero-terminated strings of
 * the library; the host only reads them.
 *
 * Rationale for the two unnamed words: the record keeps its historical word layout (six 32-bit words on a 32-bit
 * build), so that sdkVersion stays at word 5. On a 64-bit build the text and reserved words are pointer-sized.
 */
typedef struct ModuleDescription {
    const char* name;      /* word 0 */
    const char* uniqueId;  /* word 1 */
    const char* aboutText; /* word 2: lines joined by "\n" */
    intptr_t reserved3;    /* word 3: not written by modules */
    intptr_t reserved4;    /* word 4: not written by modules */
    int32_t sdkVersion;    /* word 5: VX_SDK_VERSION */
} ModuleDescription;

/*
 * Pin description record. The host clears it to zero and asks describePin for one index; the module writes only
 * the fields its pin table gives and leaves the others at zero.
 *
 * Texts on the voltage scale: the number in a float pin's default or range text is ten times the sample value.
 * A list text names its items in order, separated by commas; item k has the value k unless it is written
 * "TEXT=N", which gives it the value N. A list pin's default text is the default item's value in decimal.
 * A range text is "upper,lower,upper,lower".
 */
typedef struct SEPinProperties {
    void* variableAddress;   /* word 0: the module field bound to the pin: float* (DT_FSAMPLE) or int16_t (DT_LIST) */
    int32_t direction;       /* word 1: DR_IN or DR_OUT */
    int32_t datatype;        /* word 2: DT_LIST or DT_FSAMPLE */
    const char* name;        /* word 3 */
    const char* defaultValue; /* word 4: default text or null; always null on outputs */
    const char* listOrRange; /* word 5: list text (DT_LIST), range text (DT_FSAMPLE), or null */
    int32_t flags;           /* word 6: host-defined flag bits */
    int32_t reserved7;       /* word 7: not written */
} SEPinProperties;

#if defined(__cplusplus) && INTPTR_MAX == INT32_MAX
static_assert(sizeof(ModuleDescription) == 6 * 4, "ModuleDescription is six 32-bit words");
static_assert(sizeof(SEPinProperties) == 8 * 4, "SEPinProperties is eight 32-bit words");
#endif

/*
 * The host's record: services a module calls. `host` is the hostHandle given to makeModule. Every call may be
 * made from a processing routine unless it says otherwise, and then must not block or allocate.
 */
typedef struct VxHostServices {
    uint32_t abiVersion; /* VX_ABI_VERSION */

    /* [audio thread, after open] Output state of output pin `pinIndex` from sample clock `clock` on:
     * VX_OUTPUT_STATIC or VX_OUTPUT_STREAMING. The host passes static reports on to connected inputs as changes
     * of value. Made from pinChanged or process. */
    void (*setOutputState)(void* host, int32_t pinIndex, int32_t clock, int32_t state);

    /* [audio thread, after open] The module's output is constant: the host may stop calling its routine until
     * the next pin change. Repeating it is harmless. */
    void (*requestSleep)(void* host);

    /* [any thread, open time] Named memory shared by every instance in the process: the host stores the address
     * of the block called
     * `name`, `floats` 32-bit floats long, in *pointer (null if it cannot provide it). Answers 1 to the one caller
     * that must fill the block, 0 to everybody else. `unused` is reserved; modules pass -1.0.
     * Open-time only (not from a processing routine); a host may call it from several threads at once. */
    int32_t (*allocateSharedTable)(void* host, const char* name, float** pointer, int32_t floats, float unused);
} VxHostServices;

typedef struct VxModuleRecord VxModuleRecord;

/*
 * The instance's record: calls the host makes. Every call takes the record itself first. A GUI record
 * (kind VX_KIND_GUI) fills every slot with a default that does nothing (describePin answers 0).
 */
struct VxModuleRecord {
    uint32_t abiVersion; /* VX_ABI_VERSION: check before any other call */
    int32_t kind;        /* VX_KIND_PROCESS or VX_KIND_GUI */
    void* instance;      /* the module's own object; opaque to the host */

    /* [main thread, before open] Fill *properties (cleared to zero by the caller) for pin `index`; answer 1, or
     * 0 past the last pin. */
    int32_t (*describePin)(VxModuleRecord* self, int32_t index, SEPinProperties* properties);

    /* [main thread, before open] Sample rate in Hz and block size in samples; a host that changes either opens
     * a new instance. */
    void (*setSampleRate)(VxModuleRecord* self, float sampleRate);
    void (*setBlockSize)(VxModuleRecord* self, int32_t blockSize);

    /* [any thread, once] Open the instance. By now the host has written every bound field's address-to-be:
     * float pins point at buffers of at least blockSize samples. An input's buffer is the host's to write, and
     * may be another instance's output buffer: the module reads it and never writes it. Instances of one
     * library may open on several threads at once. */
    void (*open)(VxModuleRecord* self);

    /* [audio thread, after open] Input pin `pinIndex` changed state or value at sample clock `clock`, which lies
     * at `bufferOffset` in the
     * current buffers. The host has already written the new value into the bound field (a list value) or into
     * the buffer (a float pin). `state` is VX_PIN_STATIC, VX_PIN_CHANGED or VX_PIN_STREAMING.
     * Rationale: the clock and offset travel with the call so that the module's SampleClock() and pinValue()
     * need no call back into the host. */
    void (*pinChanged)(VxModuleRecord* self, int32_t pinIndex, int32_t state, int32_t clock, int32_t bufferOffset);

    /* [audio thread, after open] Run the installed routine on samples bufferOffset .. bufferOffset + sampleCount
     * - 1 of every bound buffer;
     * `clock` is the sample clock of the first of them. sampleCount >= 1. */
    void (*process)(VxModuleRecord* self, int32_t bufferOffset, int32_t sampleCount, int32_t clock);

    /* [audio thread, after open] Reset the instance's running state (the filter's memory, say), as at open,
     * between two calls at the clock of the next one; settings, routine, output states and sleep stay as they
     * are. `count` is the number of resets asked for at that clock: always >= 1 (a host never calls it with 0 or
     * less, and the kit ignores such a call), and since one reset clears all there is, a module treats every
     * count alike. vxhost sends 1 at each clock a patch's "resets" list names. */
    void (*reset)(VxModuleRecord* self, int32_t count);

    /* [main thread, any state] End the instance; the record is invalid afterwards. Never while it processes. */
    void (*destroy)(VxModuleRecord* self);

    /* [any thread, any state] Since version 2; may be null. The extension called `name` (a record of function
     * pointers named below, static in the library), or null when the instance offers none of that name. The
     * same instance answers the same for a name as long as it lives. */
    const void* (*extension)(VxModuleRecord* self, const char* name);
};

/*
 * Extension VX_EXTENSION_BATCH: processing several instances of one library in one call, so that the module can
 * run them side by side (in vector lanes) instead of one after another. Optional: a host that never asks calls
 * process, and the module gives the same samples either way.
 */
#define VX_EXTENSION_BATCH "vx.batch.1"

typedef struct VxBatchExtension {
    /* [audio thread, after open] The batch this instance's installed routine belongs to: instances of one library
     * with the same nonzero key may be processed together; 0 means process it alone. The key may change with any
     * pinChanged, process or reset call on the instance (as the routine does), so a host asks right before. */
    intptr_t (*batchKey)(VxModuleRecord* self);

    /* [audio thread, after open] Does for each of records[0 .. count - 1] exactly what
     * process(records[k], bufferOffset, sampleCount, clock) would, in that order: every output sample, every
     * setOutputState and requestSleep of an instance the same as its own call would give (reports of different
     * instances may interleave differently). count >= 1; the records are distinct, of this library, and each
     * answered the same nonzero batchKey since its last other call. Each instance has its own bound buffers; no
     * instance's output buffer is another's input. */
    void (*processBatch)(VxModuleRecord* const* records, int32_t count, int32_t bufferOffset, int32_t sampleCount,
                         int32_t clock);
} VxBatchExtension;

/* The two exports of every module library. index must be 0. [any thread, any time] for getModuleProperties;
 * [main thread] for makeModule. */
typedef int32_t (*VxGetModulePropertiesFn)(int32_t index, ModuleDescription* properties);
typedef VxModuleRecord* (*VxMakeModuleFn)(int32_t index, int32_t kind, const VxHostServices* hostCallback,
                                          void* hostHandle);

#ifdef __cplusplus
}
#endif

#endif /* VX_ABI_H */
