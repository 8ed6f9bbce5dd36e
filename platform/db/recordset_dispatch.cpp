/*
 * Exposes a Recordset to automation callers through three small objects that share it by
 * RecordsetPtr: the recordset object hands out a fields object, which hands out field objects.
 * None of them holds rows or a cursor position, so a move through one holder is seen by the
 * others. The recordset object also writes its rows as bytes when it is sent by value, and a
 * rebuild function, registered once per process, turns those bytes into a new object on the
 * receiving side. The automation members let the recordset's exceptions pass, while the by-value
 * functions turn them into HRESULTs.
 */
#include "platform/db/recordset_dispatch.h"

#include <mutex>
#include <optional>

#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc/by_value.h"
#include "platform/db/db_errors.h"
#include "platform/db/recordset.h"

namespace qm::db {
namespace {

// An index (a number) or a name (a text), as Item and Collect take them.
Field& FieldOf(Recordset& rs, const VARIANT& index) {
  // A text is a name even when it looks like a number: "3" looks for a column called 3, while the
  // number 3 takes the fourth field.
  if (index.vt == VT_BSTR) return rs.GetFields().GetItem(qm::BstrToUtf8(index.bstrVal));
  _variant_t number;
  // Other types go through automation's own conversion, so a short or a double works as a
  // position. What cannot become a number, such as VT_NULL, is reported as an item not found.
  if (FAILED(VariantChangeType(&number, &index, 0, VT_I4))) {
    RaiseDbError(adErrItemNotFound,
                 "Item cannot be found in the collection corresponding to the requested name or "
                 "ordinal.");
  }
  return rs.GetFields().GetItem(number.lVal);
}

// A field's position among the recordset's fields.
std::int32_t PositionOf(Recordset& rs, const Field& field) {
  Fields& fields = rs.GetFields();
  // Compares addresses, not names, so the result is the very field that was looked up even if two
  // columns share a name.
  for (std::int32_t i = 0; i < fields.GetCount(); ++i)
    if (&fields.GetItem(i) == &field) return i;
  return -1;
}

// Keeps a position instead of a Field reference, because the Field lives in a vector owned by the
// recordset. The shared pointer keeps the recordset alive for as long as a caller holds the field.
class FieldObject final : public DispatchObject<FieldObject, IRecordsetField> {
 public:
  FieldObject(RecordsetPtr rs, std::int32_t index) : m_rs(std::move(rs)), m_index(index) {}

  HRESULT get_Value(VARIANT* value) {
    *value = Item().GetValue().Detach();
    return S_OK;
  }
  // The contracts offer no Update, so a value put here stays pending until a move, which stores it
  // first.
  HRESULT put_Value(const VARIANT& value) {
    Item().PutValue(_variant_t(value));
    return S_OK;
  }
  HRESULT get_Name(BSTR* name) {
    *name = qm::AllocBstr(Item().GetName());
    return S_OK;
  }
  HRESULT get_Type(std::int32_t* type) {
    *type = Item().GetType();
    return S_OK;
  }
  // The value's length in bytes: text as UTF-16, bytes as they are, numbers
  // and dates by their type's width; 0 for NULL.
  HRESULT get_ActualSize(std::int32_t* size) {
    const Field& field = Item();
    const DbValue value = field.GetDbValue();
    switch (value.kind()) {
      case DbValue::Kind::Null: *size = 0; break;
      // Counted after conversion to UTF-16, two bytes per unit: "Zoë" is 4 bytes in UTF-8 but
      // gives 3 * 2 = 6.
      case DbValue::Kind::Text:
        *size = static_cast<std::int32_t>(qm::Utf8ToUtf16(value.AsText()).size() * 2);
        break;
      case DbValue::Kind::Binary: *size = static_cast<std::int32_t>(value.AsBinary().size()); break;
      // Integers share one kind, so the column's declared type decides the width.
      case DbValue::Kind::Integer: *size = field.GetType() == adInteger ? 4 : 8; break;
      default: *size = 8; break;
    }
    return S_OK;
  }

  static constexpr auto kDispatchTable = BindContract<FieldObject>(
      kFieldContract, QM_DISPATCH_GET(FieldObject, Value), QM_DISPATCH_PUT(FieldObject, Value),
      QM_DISPATCH_GET(FieldObject, Name), QM_DISPATCH_GET(FieldObject, Type),
      QM_DISPATCH_GET(FieldObject, ActualSize));

 private:
  // Looked up again on each call, so a closed recordset or a position that no longer exists raises
  // an error.
  Field& Item() { return m_rs->GetFields().GetItem(m_index); }
  RecordsetPtr m_rs;
  std::int32_t m_index;
};

class FieldsObject final : public DispatchObject<FieldsObject, IRecordsetFields> {
 public:
  explicit FieldsObject(RecordsetPtr rs) : m_rs(std::move(rs)) {}

  HRESULT get_Item(const VARIANT& index, IDispatch** field) {
    // The index is resolved now, so an unknown name fails here and not when the field is first
    // read.
    const std::int32_t at = PositionOf(*m_rs, FieldOf(*m_rs, index));
    *field = MakeComObject<FieldObject>(m_rs, at).Detach();
    return S_OK;
  }
  HRESULT get_Count(std::int32_t* count) {
    *count = m_rs->GetFields().GetCount();
    return S_OK;
  }

  static constexpr auto kDispatchTable = BindContract<FieldsObject>(
      kFieldsContract, QM_DISPATCH_GET(FieldsObject, Item), QM_DISPATCH_GET(FieldsObject, Count));

 private:
  RecordsetPtr m_rs;
};

class RecordsetObject final
    : public DispatchObject<RecordsetObject, IRecordsetObject, IMarshalByValue> {
 public:
  explicit RecordsetObject(RecordsetPtr rs) : m_rs(std::move(rs)) {}

  // IRecordsetObject
  RecordsetPtr GetRecordset() override { return m_rs; }

  // IMarshalByValue
  HRESULT GetValueClass(CLSID* clsid) override {
    *clsid = CLSID_QmRecordsetValue;
    return S_OK;
  }
  // A closed recordset is written as no bytes.
  HRESULT WriteValue(std::string* bytes) override {
    try {
      // No bytes is the mark for closed that RebuildRecordset relies on.
      if (m_rs->GetState() == adStateOpen) m_rs->AppendValueBytes(bytes);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const _com_error& e) {
      return e.Error();
    }
  }

  // The automation members.
  HRESULT get_Fields(IDispatch** fields) {
    // Called only for its check: without it a closed recordset would hand out a fields object that
    // fails later.
    m_rs->GetFields();  // adErrObjectClosed when closed
    *fields = MakeComObject<FieldsObject>(m_rs).Detach();
    return S_OK;
  }
  HRESULT get_RecordCount(std::int32_t* count) {
    *count = m_rs->GetRecordCount();
    return S_OK;
  }
  // VARIANT_TRUE is -1, not 1, so the bool is translated and not just widened.
  HRESULT get_EndOfFile(std::int16_t* eof) {
    *eof = m_rs->GetEndOfFile() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_BOF(std::int16_t* bof) {
    *bof = m_rs->GetBOF() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_AbsolutePosition(std::int32_t* position) {
    *position = m_rs->GetAbsolutePosition();
    return S_OK;
  }
  HRESULT get_State(std::int32_t* state) {
    *state = m_rs->GetState();
    return S_OK;
  }
  // The comma runs the void move and then yields S_OK; a failing move throws before that.
  HRESULT MoveFirst() { return m_rs->MoveFirst(), S_OK; }
  HRESULT MoveLast() { return m_rs->MoveLast(), S_OK; }
  HRESULT MoveNext() { return m_rs->MoveNext(), S_OK; }
  HRESULT MovePrevious() { return m_rs->MovePrevious(), S_OK; }
  HRESULT Move(std::int32_t count) { return m_rs->Move(count), S_OK; }
  HRESULT Find(BSTR criteria, std::int32_t skip, std::int32_t direction) {
    m_rs->Find(qm::BstrToUtf8(criteria), skip, direction);
    return S_OK;
  }
  HRESULT get_Sort(BSTR* sort) {
    *sort = qm::AllocBstr(m_rs->GetSort());
    return S_OK;
  }
  HRESULT put_Sort(BSTR sort) {
    m_rs->PutSort(qm::BstrToUtf8(sort));
    return S_OK;
  }
  // Closes the shared recordset itself, so field objects already handed out fail from then on.
  HRESULT Close() { return m_rs->Close(), S_OK; }
  // Gives the same value as Fields.Item(index).Value without creating the two objects in between.
  HRESULT get_Collect(const VARIANT& index, VARIANT* value) {
    *value = FieldOf(*m_rs, index).GetValue().Detach();
    return S_OK;
  }

  static constexpr auto kDispatchTable = BindContract<RecordsetObject>(
      kRecordsetContract, QM_DISPATCH_GET(RecordsetObject, Fields),
      QM_DISPATCH_GET(RecordsetObject, RecordCount),
      // "EOF" is also the C library's macro: bound by hand.
      BindMember<RecordsetObject, &RecordsetObject::get_EndOfFile>("EOF",
                                                                   DispatchKind::PropertyGet),
      QM_DISPATCH_GET(RecordsetObject, BOF), QM_DISPATCH_GET(RecordsetObject, AbsolutePosition),
      QM_DISPATCH_GET(RecordsetObject, State), QM_DISPATCH_METHOD(RecordsetObject, MoveFirst),
      QM_DISPATCH_METHOD(RecordsetObject, MoveLast), QM_DISPATCH_METHOD(RecordsetObject, MoveNext),
      QM_DISPATCH_METHOD(RecordsetObject, MovePrevious), QM_DISPATCH_METHOD(RecordsetObject, Move),
      QM_DISPATCH_METHOD(RecordsetObject, Find), QM_DISPATCH_GET(RecordsetObject, Sort),
      QM_DISPATCH_PUT(RecordsetObject, Sort), QM_DISPATCH_METHOD(RecordsetObject, Close),
      QM_DISPATCH_GET(RecordsetObject, Collect));

 private:
  RecordsetPtr m_rs;
};

// Rebuilds a recordset sent by value: a read-only copy on its first row.
HRESULT RebuildRecordset(std::string_view bytes, IUnknown** object) {
  try {
    auto rs = std::make_shared<Recordset>();
    // Empty input leaves the new recordset closed, as the sender's was.
    if (!bytes.empty()) {
      std::optional<RecordsetValue> value = RecordsetValue::Deserialize(bytes);
      // Bytes that do not parse are refused before any object is made.
      if (!value) return RPC_E_INVALID_DATA;
      rs->OpenValue(std::move(*value));
    }
    *object = MakeComObject<RecordsetObject>(std::move(rs)).Detach()->GetUnknown();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

}  // namespace

void RegisterRecordsetValueClass() {
  static std::once_flag once;
  // Concurrent first callers wait here until the registration is done.
  std::call_once(once, [] { com::rpc::RegisterValueClass(CLSID_QmRecordsetValue, RebuildRecordset); });
}

HRESULT MakeRecordsetDispatch(RecordsetPtr recordset, IDispatch** object) {
  // Past this check, *object is null whenever the call fails.
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!recordset) return E_INVALIDARG;
  RegisterRecordsetValueClass();
  auto* made = new (std::nothrow) RecordsetObject(std::move(recordset));
  if (!made) return E_OUTOFMEMORY;
  // This reference belongs to the caller, who must release it.
  made->AddRef();
  *object = made;
  return S_OK;
}

RecordsetPtr RecordsetFromDispatch(IUnknown* object) {
  CComPtr<IRecordsetObject> rs = CComPtr<IRecordsetObject>::QueryFrom(object);
  // The result shares ownership, so it outlives the object it came from.
  return rs ? rs->GetRecordset() : nullptr;
}

}  // namespace qm::db
