/*
 * Turns JSON text into a tree of nodes and answers typed reads and path-based writes on it. The
 * reader feeds the text through TreeBuilder, and the finished root becomes the state of a
 * jsonValues. Get returns a handle to the node inside the tree, not a copy, so later writes can
 * show through it, while Set stores copies. Encode turns a tree back into text for Bytes,
 * StringMap and Scan. Nothing here takes a lock, so a tree must not be written while another task
 * uses it.
 */
#include "os-config/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/proto/plainjson/gojson.h"

namespace tulvo::osconfig {

// One JSON value; kind tells which fields count: b for Bool, text for String and Number, f too
// when isFloat is set, arr for Array and obj for Object. The map sorts its keys, so the order of
// insertion does not show in the encoded text.
struct Node {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  bool isFloat = false;  // a number stored from a double, not read as text
  double f = 0;
  std::string text;  // a text's value, or a number's decimal form
  std::vector<NodePtr> arr;
  std::map<std::string, NodePtr> obj;
};

namespace {

NodePtr NewNode(Node::Kind k) {
  auto n = std::make_shared<Node>();
  n->kind = k;
  return n;
}

NodePtr NumberNode(std::string text) {
  NodePtr n = NewNode(Node::Kind::Number);
  n->text = std::move(text);
  return n;
}

NodePtr FloatNode(double d) {
  std::string text;
  if (!plainjson::AppendGoFloat(text, d).ok()) return NewNode(Node::Kind::Null);  // NaN and infinities have no JSON form
  NodePtr n = NumberNode(std::move(text));
  n->isFloat = true;
  n->f = d;
  return n;
}

// Builds a tree from parser events; numbers keep the text they were read
// with (integers come as values and are written back exactly).
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(NewNode(Node::Kind::Null)); }
  bool boolean(bool v) override {
    NodePtr n = NewNode(Node::Kind::Bool);
    n->b = v;
    return Put(std::move(n));
  }
  bool number_integer(number_integer_t v) override { return Put(NumberNode(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return Put(NumberNode(std::to_string(v))); }
  // Keeps the text as read and drops the parsed double, so 1.50 is written back as 1.50.
  bool number_float(number_float_t, const string_t& s) override { return Put(NumberNode(s)); }
  bool string(string_t& v) override {
    NodePtr n = NewNode(Node::Kind::String);
    n->text = std::move(v);
    return Put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(NewNode(Node::Kind::Object)); }
  // One string is enough for every depth: Open stores a nested object under key_ before the inner
  // keys overwrite it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(NewNode(Node::Kind::Array)); }
  bool end_array() override { return Close(); }
  // Returning false ends the parse; the message is kept for the reader's error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  NodePtr root;
  std::string error_;

 private:
  // Puts a finished value or a just opened container where it belongs: as the root, at the end of
  // the open array, or under the pending key of the open object.
  bool Put(NodePtr n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (Node* top = stack_.back(); top->kind == Node::Kind::Array) {
      top->arr.push_back(std::move(n));
    } else {
      top->obj[key_] = std::move(n);  // a repeated key: the last one wins
    }
    return true;
  }
  // The container is attached before its children arrive, so the tree owns it and the raw pointer
  // on the stack stays valid. For {"a":[1]} the object becomes the root, the array goes under "a",
  // and 1 goes into the array.
  bool Open(NodePtr n) {
    Node* raw = n.get();
    Put(std::move(n));
    stack_.push_back(raw);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Node*> stack_;
  std::string key_;
};

// Appends to one shared string all the way down, so nested values need no strings of their own. A
// missing node is written as null.
void Encode(const Node* n, std::string& out) {
  if (n == nullptr) {
    out += "null";
    return;
  }
  switch (n->kind) {
    case Node::Kind::Null:
      out += "null";
      return;
    case Node::Kind::Bool:
      out += n->b ? "true" : "false";
      return;
    case Node::Kind::Number:
      out += n->text;
      return;
    case Node::Kind::String:
      plainjson::AppendGoString(out, n->text);
      return;
    case Node::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < n->arr.size(); ++i) {
        if (i > 0) out += ',';
        Encode(n->arr[i].get(), out);
      }
      out += ']';
      return;
    }
    case Node::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : n->obj) {
        if (!first) out += ',';
        first = false;
        plainjson::AppendGoString(out, k);
        out += ':';
        Encode(v.get(), out);
      }
      out += '}';
      return;
    }
  }
}

std::string Encoded(const Node* n) {
  std::string out;
  Encode(n, out);
  return out;
}

NodePtr FromJSONNode(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: {
      NodePtr n = NewNode(Node::Kind::Bool);
      n->b = j.get<bool>();
      return n;
    }
    case nlohmann::json::value_t::number_integer:
      return NumberNode(std::to_string(j.get<int64_t>()));
    // Kept apart from the signed case, since values above 2^63-1 do not fit an int64.
    case nlohmann::json::value_t::number_unsigned:
      return NumberNode(std::to_string(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return FloatNode(j.get<double>());
    case nlohmann::json::value_t::string: {
      NodePtr n = NewNode(Node::Kind::String);
      n->text = j.get<std::string>();
      return n;
    }
    case nlohmann::json::value_t::array: {
      NodePtr n = NewNode(Node::Kind::Array);
      for (const auto& e : j) n->arr.push_back(FromJSONNode(e));
      return n;
    }
    case nlohmann::json::value_t::object: {
      NodePtr n = NewNode(Node::Kind::Object);
      for (const auto& [k, v] : j.items()) n->obj[k] = FromJSONNode(v);
      return n;
    }
    default:
      // Binary and discarded values have no JSON form, so they become null like null itself.
      return NewNode(Node::Kind::Null);
  }
}

NodePtr CloneNode(const Node* n) {
  if (n == nullptr) return nullptr;
  // Copies the node with its child pointers, which still lead to the original's children; the
  // loops below replace each with a clone. Without them, a write to the copy would change the
  // original.
  auto c = std::make_shared<Node>(*n);
  for (auto& e : c->arr) e = CloneNode(e.get());
  for (auto& [k, v] : c->obj) v = CloneNode(v.get());
  return c;
}

// A missing node, a node that is no object and an unknown key all give null, so lookups can be
// chained without checks in between. Array elements cannot be reached by a key.
NodePtr ChildPtr(const NodePtr& n, const std::string& key) {
  if (!n || n->kind != Node::Kind::Object) return nullptr;
  auto it = n->obj.find(key);
  return it == n->obj.end() ? nullptr : it->second;
}

// Empties the node in place: its address stays the same, so handles to it see the empty object.
void MakeObject(Node& n) {
  n = Node{};
  n.kind = Node::Kind::Object;
}

class jsonValues final : public Values {
 public:
  jsonValues(ChangeSet ch, NodePtr root) : ch_(std::move(ch)), root_(std::move(root)) {}

  std::string Bytes() const override { return Encoded(root_.get()); }

  void Del(const Path& path) override {
    if (path.empty()) {
      MakeObject(*root_);
      return;
    }
    // For {"a","b"} the parent is at {"a"}; for a single key the path is empty and Get gives the
    // root. The handle shares the tree's node, so the erase below changes the tree itself.
    Value parent = Get(Path(path.begin(), path.end() - 1));
    // A parent that is missing or no object holds nothing to remove: the
    // tree is left as it is rather than growing objects along the way.
    if (!parent.Exists() || parent.node()->kind != Node::Kind::Object) return;
    parent.node()->obj.erase(path.back());
  }

  Value Get(const Path& path) const override {
    NodePtr n = root_;
    for (const std::string& key : path) {
      n = ChildPtr(n, key);
      if (!n) return Value();
    }
    return Value(n);
  }

  void Set(const Value& v, const Path& path) override {
    // The copy cuts the tie to the tree v came from, and keeps a value set beneath itself from
    // forming a cycle. A missing value is stored as null, so the key then exists.
    NodePtr copy = v.Exists() ? CloneNode(v.node().get()) : NewNode(Node::Kind::Null);
    put(std::move(copy), path);
  }
  void Set(const nlohmann::json& v, const Path& path) override { put(FromJSONNode(v), path); }

  const ChangeSet& Source() const override { return ch_; }

 private:
  // Creates the objects missing along the path and replaces whatever is no object: setting
  // {"a","b"} to 1 in {"a":5} gives {"a":{"b":1}}, and the 5 is lost.
  void put(NodePtr v, const Path& path) {
    // The content moves into the existing root node, so handles to the root see the new document.
    if (path.empty()) {
      *root_ = std::move(*v);
      return;
    }
    if (root_->kind != Node::Kind::Object) MakeObject(*root_);
    Node* cur = root_.get();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      // A reference to the slot in the map, created empty for a new key; assigning to it links the
      // new object into the tree.
      NodePtr& next = cur->obj[path[i]];
      if (!next || next->kind != Node::Kind::Object) next = NewNode(Node::Kind::Object);
      cur = next.get();
    }
    cur->obj[path.back()] = std::move(v);
  }

  ChangeSet ch_;
  NodePtr root_;
};

class jsonReader final : public Reader {
 public:
  rt::Result<ChangeSet> Parse(const std::vector<ChangeSet*>& sets) const override { return MergeChangeSets(sets); }
  std::string String() const override { return "json"; }
  rt::Result<std::unique_ptr<osconfig::Values>> Values(const ChangeSet* set) const override {
    if (set == nullptr) return rt::Unexpected(rt::Errorf("changeset is nil"));
    TreeBuilder b;
    if (!nlohmann::json::sax_parse(set->data, &b) || !b.root) {
      return rt::Unexpected(rt::Errorf("{}", b.error_.empty() ? std::string("unexpected end of JSON input") : b.error_));
    }
    // The values keep their own copy of the set, so Source stays valid after the caller's set is
    // gone. The root's shape is not checked: an array is accepted, and a Get by key then finds
    // nothing in it.
    return std::unique_ptr<osconfig::Values>(std::make_unique<jsonValues>(*set, std::move(b.root)));
  }
};

// The whole text must be a number within int64's range: "12" passes, while "1.5" stops at the
// point and "1e2" at the e, and both fail.
bool ParseInt(const std::string& s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Gives one part more than there are slashes and keeps empty parts: "a/b" gives "a" and "b",
// "a//b" has an empty key in the middle, and an empty string gives one empty key, not an empty
// path.
Path SplitPath(std::string_view joined) {
  Path p;
  size_t start = 0;
  while (true) {
    size_t slash = joined.find('/', start);
    p.emplace_back(joined.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

Value Value::FromJSON(const nlohmann::json& j) { return Value(FromJSONNode(j)); }

// Nothing is converted: the text "true" or the number 1 gives the default.
bool Value::Bool(bool def) const { return node_ && node_->kind == Node::Kind::Bool ? node_->b : def; }

// The origin of a number matters: 2.7 set from a double is cut to 2, while 2.7 read from JSON text
// is no whole number and gives the default.
int64_t Value::Int(int64_t def) const {
  if (!node_ || node_->kind != Node::Kind::Number) return def;
  if (node_->isFloat) {
    // NaN cannot get here, as FloatNode turns it into a null; the range check is needed because
    // casting a double outside int64's range is undefined.
    const double t = std::trunc(node_->f);
    // 2^63 is the first double beyond int64's range.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return def;
    return static_cast<int64_t>(t);
  }
  int64_t v = 0;
  return ParseInt(node_->text, &v) ? v : def;
}

// Whole numbers are converted as well; beyond 2^53 the result may be the nearest double rather
// than the exact value.
double Value::Float64(double def) const {
  if (!node_ || node_->kind != Node::Kind::Number) return def;
  if (node_->isFloat) return node_->f;
  double d = 0;
  auto [p, ec] = std::from_chars(node_->text.data(), node_->text.data() + node_->text.size(), d);
  return ec == std::errc() && p == node_->text.data() + node_->text.size() ? d : def;
}

std::string Value::String(const std::string& def) const {
  return node_ && node_->kind == Node::Kind::String ? node_->text : def;
}

rt::Duration Value::Duration(rt::Duration def) const {
  // Only a text is parsed; a plain number carries no unit and gives the default.
  if (!node_ || node_->kind != Node::Kind::String) return def;
  return rt::ParseDuration(node_->text).value_or(def);
}

std::vector<std::string> Value::StringSlice(const std::vector<std::string>& def) const {
  if (!node_ || node_->kind != Node::Kind::Array) return def;
  std::vector<std::string> out;
  out.reserve(node_->arr.size());
  for (const NodePtr& e : node_->arr) {
    if (e->kind == Node::Kind::String) {
      out.push_back(e->text);
    } else if (e->kind == Node::Kind::Null) {
      out.emplace_back();
    } else {
      // One element of another kind discards the whole list: ["a",null] gives "a" and an empty
      // string, but ["a",1] gives the default, not a partial result.
      return def;
    }
  }
  return out;
}

// Every member gets a text, whatever its kind: {"n":1,"t":true,"o":{"x":2}} gives "1", "true" and
// {"x":2} as JSON. A null member becomes "null".
std::map<std::string, std::string> Value::StringMap(const std::map<std::string, std::string>& def) const {
  if (!node_ || node_->kind != Node::Kind::Object) return def;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : node_->obj) {
    switch (v->kind) {
      case Node::Kind::String:
      case Node::Kind::Number:
        out[k] = v->text;
        break;
      case Node::Kind::Bool:
        out[k] = v->b ? "true" : "false";
        break;
      default:
        out[k] = Encoded(v.get());
    }
  }
  return out;
}

// A text comes back raw, without quotes or escapes; other kinds come as JSON, and a missing value
// as null.
std::string Value::Bytes() const {
  if (node_ && node_->kind == Node::Kind::String) return node_->text;
  return Encoded(node_.get());
}

rt::Error Value::Scan(nlohmann::json* target) const {
  // Goes through the encoded text, so a missing value scans as null. Without exceptions a failed
  // parse gives a discarded value, and the target is left as it was.
  nlohmann::json j = nlohmann::json::parse(Encoded(node_.get()), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return rt::Errorf("invalid JSON in configuration value");
  *target = std::move(j);
  return {};
}

// The result shares the child node with this value; a missing child gives an empty Value, on which
// Key can be called again.
Value Value::Key(const std::string& key) const { return Value(ChildPtr(node_, key)); }

Value Value::Clone() const { return Value(CloneNode(node_.get())); }

std::shared_ptr<Reader> NewJSONReader() { return std::make_shared<jsonReader>(); }

}  // namespace tulvo::osconfig
