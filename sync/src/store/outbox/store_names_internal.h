// The store's statement helpers and row codecs under the short names the outbox's SQL code uses.
// Private to the outbox sources.
#pragma once

#include "store/sql_internal.h"
#include "store/model/codecs.h"

namespace kestrove::sync::outbox {

using namespace store::sql;
using store::Connection;
using store::DbError;
using store::DbResult;
using store::Statement;
using store::WriteTx;
using store::tables::bindable_u64;
using store::tables::col_hash;
using store::tables::col_id;
using store::tables::col_opt_id;
using store::tables::col_opt_u64;
using store::tables::col_u64;

}  // namespace kestrove::sync::outbox
