/* velder.demo: the native producer of the quick starts, prebuilt in the
 * package so that they run from a wheel with no compiler.
 *
 *     from velder import demo
 *     p = demo.start(dispatcher, count)   # a native thread pushes
 *     stored, retries, last = p.join()
 *
 * It is the example producer, examples/producer/velder_producer.c (the
 * template for a module of one's own), compiled under the name velder.demo:
 * like any user's producer it sees only the public header and reaches the
 * bridge through velder_tidewire_import().
 */
#define PRODUCER_MODULE "velder.demo"
#define PRODUCER_INIT PyInit_demo
#include "../../examples/producer/velder_producer.c"
