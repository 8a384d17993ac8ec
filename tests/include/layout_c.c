/* The public records as the agent's C compiler lays them out. */
#include <stddef.h>

#include "layout_records.h"

#define ETH_C_RECORD(T) {#T, "", sizeof(T), _Alignof(T), 0},
#define ETH_C_FIELD(T, f) {#T, #f, sizeof(((T *)0)->f), _Alignof(__typeof__(((T *)0)->f)), offsetof(T, f)},

const EthLayoutRow eth_layout_c[] = {ETH_LAYOUT_RECORDS(ETH_C_RECORD, ETH_C_FIELD)};
const unsigned long eth_layout_c_rows = sizeof eth_layout_c / sizeof eth_layout_c[0];
