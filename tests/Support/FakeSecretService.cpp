// kelvarin-fake-secret-service: a Secret Service on the session bus that DBUS_SESSION_BUS_ADDRESS names,
// whose keyring asks the user the way a desktop's keyring does (a prompt), and whose prompts are answered
// only when the test says so: SIGUSR1 dismisses every open prompt (the user pressed Cancel), SIGUSR2
// completes them (the user typed the keyring password). Secrets travel in the "plain" session algorithm.
//
//   (no option)                   no keyring yet: storing asks to create the default one
//   --locked                      a default keyring that is locked: reading or storing asks to unlock it
//   --item SERVICE ACCOUNT SECRET an item in the default keyring (repeatable; the keyring then exists)
//
// It prints "ready", then one line per thing a client made it do: "OpenSession <algorithm>",
// "SearchItems <found>", "CreateItem <account>", "CreateCollection <alias>", "Unlock", "GetSecrets",
// "Delete <account>", "Prompt <path>" (the keyring is asking now), "Dismissed <path>", "Completed <path>",
// "Stored <account>".

#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// A second path to the default collection. Clients may address it by alias without asking for the
// real path first.
constexpr const char* kAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/1";
constexpr const char* kIsLocked = "org.freedesktop.Secret.Error.IsLocked";

// An item of the keyring, published as its own bus object. The bus keeps a raw pointer to it as
// user data, so the item must stay at its address while its slot is registered; that is why
// deleting only sets a flag.
struct Item {
  std::string path;
  std::map<std::string, std::string> attributes;
  std::string label;
  std::string secret;
  bool deleted = false;
  sd_bus_slot* slot = nullptr;
};

// What a prompt does once the user answers yes.
enum class PromptKind { createCollection, unlock };

// A question to the user, also a bus object with a raw pointer to this structure. Answered prompts
// stay in the list, and `asking` tells which ones a signal or a Dismiss call may still answer.
struct Prompt {
  std::string path;
  PromptKind kind;
  std::vector<std::string> objects;  // what an unlock unlocks
  bool asking = false;               // Prompt() was called and nothing has answered yet
  sd_bus_slot* slot = nullptr;
};

// The state all handlers share. There are no locks: bus calls and signals are both dispatched by
// the one event loop in main. `locked` holds for the keyring as a whole, not for single items.
struct Keyring {
  sd_bus* bus = nullptr;
  bool collectionExists = false;
  bool locked = false;
  // Held by pointer because the vector may move its elements as it grows, while the bus keeps the
  // address of each item; the same goes for the prompts.
  std::vector<std::unique_ptr<Item>> items;
  std::vector<std::unique_ptr<Prompt>> prompts;
  sd_bus_slot* collectionSlots[2] = {nullptr, nullptr};
};

Keyring keyring;

// For the printed lines only; "?" marks an item without an account attribute.
std::string accountOf(const Item& item) {
  const auto found = item.attributes.find("account");
  return found == item.attributes.end() ? std::string("?") : found->second;
}

// Builds the replies made of object paths: SearchItems returns two arrays ("aoao"), Unlock an
// array and a prompt path ("aoo"). A null `second` or `trailingPath` leaves that part out, so the
// arguments must add up to the signature in the vtable. An empty array still has to be passed
// where the signature has one.
int replyPaths(sd_bus_message* call, const std::vector<std::string>& first, const std::vector<std::string>* second,
               const char* trailingPath) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  // Each step runs only while r is not negative, so the first error survives to the end and a
  // half-built message is not sent.
  const auto appendArray = [&](const std::vector<std::string>& paths) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "o");
    for (const auto& path : paths) {
      if (r >= 0) r = sd_bus_message_append(reply, "o", path.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
  };
  appendArray(first);
  if (second) appendArray(*second);
  if (r >= 0 && trailingPath) r = sd_bus_message_append(reply, "o", trailingPath);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  // Sending takes a reference of its own, so this one is dropped whether or not the send worked.
  sd_bus_message_unref(reply);
  return r;
}

int onPromptPrompt(sd_bus_message* call, void* userdata, sd_bus_error*);
int onPromptDismiss(sd_bus_message* call, void* userdata, sd_bus_error*);

const sd_bus_vtable promptVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Prompt", "s", "", onPromptPrompt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Dismiss", "", "", onPromptDismiss, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Completed", "bv", 0),
    SD_BUS_VTABLE_END,
};

// Creates a prompt that is not asking yet; the client has to call Prompt on it first. Prompts are
// not removed, so the count gives a fresh path each time: p1, then p2. The returned reference
// points at the heap object and stays valid when the list grows.
Prompt& newPrompt(PromptKind kind, std::vector<std::string> objects) {
  auto prompt = std::make_unique<Prompt>();
  prompt->path = "/org/freedesktop/secrets/prompt/p" + std::to_string(keyring.prompts.size() + 1);
  prompt->kind = kind;
  prompt->objects = std::move(objects);
  sd_bus_add_object_vtable(keyring.bus, &prompt->slot, prompt->path.c_str(), "org.freedesktop.Secret.Prompt",
                           promptVTable, prompt.get());
  keyring.prompts.push_back(std::move(prompt));
  return *keyring.prompts.back();
}

void registerCollection();

// The user's answer to an open prompt.
void answer(Prompt& prompt, bool yes) {
  // Cleared first, so that a later signal or Dismiss does not answer the same prompt again.
  prompt.asking = false;
  sd_bus_message* signal = nullptr;
  if (sd_bus_message_new_signal(keyring.bus, &signal, prompt.path.c_str(), "org.freedesktop.Secret.Prompt",
                                "Completed") < 0) {
    return;
  }
  // The first value of Completed means "dismissed", so a yes from the user is sent as 0.
  int r = sd_bus_message_append(signal, "b", yes ? 0 : 1);
  if (!yes) {
    // The signature is "bv", so a dismissed prompt needs a result too, though it carries nothing.
    if (r >= 0) r = sd_bus_message_append(signal, "v", "s", "");
    std::printf("Dismissed %s\n", prompt.path.c_str());
  } else if (prompt.kind == PromptKind::createCollection) {
    // The keyring changes and the collection is published before the signal goes out, so a client
    // that reacts to Completed at once finds the collection there.
    keyring.collectionExists = true;
    keyring.locked = false;
    registerCollection();
    if (r >= 0) r = sd_bus_message_append(signal, "v", "o", kCollectionPath);
    std::printf("Completed %s\n", prompt.path.c_str());
  } else {
    // Unlocks the whole keyring, whichever objects the client named; those names are only echoed
    // in the result.
    keyring.locked = false;
    if (r >= 0) r = sd_bus_message_open_container(signal, 'v', "ao");
    if (r >= 0) r = sd_bus_message_open_container(signal, 'a', "o");
    for (const auto& object : prompt.objects) {
      if (r >= 0) r = sd_bus_message_append(signal, "o", object.c_str());
    }
    // Closes the array, then the variant around it.
    if (r >= 0) r = sd_bus_message_close_container(signal);
    if (r >= 0) r = sd_bus_message_close_container(signal);
    std::printf("Completed %s\n", prompt.path.c_str());
  }
  if (r >= 0) sd_bus_send(keyring.bus, signal, nullptr);
  sd_bus_message_unref(signal);
}

// Replies at once and leaves the question open. The outcome comes later as a Completed signal,
// when the test sends SIGUSR1 or SIGUSR2 or the client calls Dismiss.
int onPromptPrompt(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* prompt = static_cast<Prompt*>(userdata);
  prompt->asking = true;
  std::printf("Prompt %s\n", prompt->path.c_str());
  return sd_bus_reply_method_return(call, "");
}

int onPromptDismiss(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* prompt = static_cast<Prompt*>(userdata);
  // Without an open question there is nothing to complete, and the call is just acknowledged.
  if (prompt->asking) answer(*prompt, false);
  return sd_bus_reply_method_return(call, "");
}

// Reads a{ss} into `out`.
int readAttributes(sd_bus_message* m, std::map<std::string, std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{ss}");
  if (r < 0) return r;
  // Entering returns a positive number for each entry, 0 at the end of the array and a negative
  // number on error; hence the second check after the loop.
  while ((r = sd_bus_message_enter_container(m, 'e', "ss")) > 0) {
    const char *key = nullptr, *value = nullptr;
    if ((r = sd_bus_message_read(m, "ss", &key, &value)) < 0) return r;
    // Copies both strings, since key and value point into the message. If a key comes twice, the
    // later value wins.
    out[key] = value;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The wanted attributes need only be a subset: {service=a} finds an item with {service=a,
// account=b}, and an empty search finds each item that is not deleted.
bool matches(const Item& item, const std::map<std::string, std::string>& wanted) {
  if (item.deleted) return false;
  for (const auto& [key, value] : wanted) {
    const auto found = item.attributes.find(key);
    if (found == item.attributes.end() || found->second != value) return false;
  }
  return true;
}

// Writes the structure (session, parameters, value, content type). The plain algorithm needs no
// parameters, so that array is empty and the value holds the secret's bytes as they are. The
// length is passed along, so zero bytes inside a secret survive.
int appendSecret(sd_bus_message* reply, const Item& item) {
  int r = sd_bus_message_open_container(reply, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append(reply, "o", kSessionPath);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', "", 0);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', item.secret.data(), item.secret.size());
  if (r >= 0) r = sd_bus_message_append(reply, "s", "text/plain");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// MARK: Items

int onItemDelete(sd_bus_message* call, void* userdata, sd_bus_error*) {
  // Only marks the item: its place in the list still counts for the numbering of new paths, and
  // its bus object stays registered. The "/" in the reply means that no prompt is needed.
  auto* item = static_cast<Item*>(userdata);
  if (keyring.locked) return sd_bus_reply_method_errorf(call, kIsLocked, "the keyring is locked");
  item->deleted = true;
  std::printf("Delete %s\n", accountOf(*item).c_str());
  return sd_bus_reply_method_return(call, "o", "/");
}

// A locked keyring answers with the IsLocked error and opens no prompt; the client has to call
// Unlock itself.
int onItemGetSecret(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* item = static_cast<Item*>(userdata);
  if (keyring.locked) return sd_bus_reply_method_errorf(call, kIsLocked, "the keyring is locked");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = appendSecret(reply, *item);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int itemLocked(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", keyring.locked ? 1 : 0);
}

int itemLabel(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", static_cast<Item*>(userdata)->label.c_str());
}

int itemAttributes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "{ss}");
  for (const auto& [key, value] : static_cast<Item*>(userdata)->attributes) {
    if (r >= 0) r = sd_bus_message_append(reply, "{ss}", key.c_str(), value.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// The offsets are 0, so the property getters receive the Item pointer itself as user data.
const sd_bus_vtable itemVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Delete", "", "o", onItemDelete, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSecret", "o", "(oayays)", onItemGetSecret, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Locked", "b", itemLocked, 0, 0),
    SD_BUS_PROPERTY("Label", "s", itemLabel, 0, 0),
    SD_BUS_PROPERTY("Attributes", "a{ss}", itemAttributes, 0, 0),
    SD_BUS_VTABLE_END,
};

// Numbers the path by list size, deleted items included: with i1 deleted and i2 present the next
// one is i3, so a path a client remembers does not come to mean another item. The bus must be open
// before this is called.
Item& addItem(std::map<std::string, std::string> attributes, std::string label, std::string secret) {
  auto item = std::make_unique<Item>();
  item->path = std::string(kCollectionPath) + "/i" + std::to_string(keyring.items.size() + 1);
  item->attributes = std::move(attributes);
  item->label = std::move(label);
  item->secret = std::move(secret);
  sd_bus_add_object_vtable(keyring.bus, &item->slot, item->path.c_str(), "org.freedesktop.Secret.Item", itemVTable,
                           item.get());
  keyring.items.push_back(std::move(item));
  return *keyring.items.back();
}

// MARK: The collection

int onCreateItem(sd_bus_message* call, void*, sd_bus_error*) {
  std::map<std::string, std::string> attributes;
  std::string label;
  int r = sd_bus_message_enter_container(call, 'a', "{sv}");
  if (r < 0) return r;
  // Walks the property dictionary. Each value has to be read or skipped in full before its entry
  // is left, or exiting the container fails; unknown properties are therefore skipped and not
  // ignored.
  while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(call, "s", &key)) < 0) return r;
    if (std::strcmp(key, "org.freedesktop.Secret.Item.Attributes") == 0) {
      if ((r = sd_bus_message_enter_container(call, 'v', "a{ss}")) < 0) return r;
      if ((r = readAttributes(call, attributes)) < 0) return r;
      if ((r = sd_bus_message_exit_container(call)) < 0) return r;
    } else if (std::strcmp(key, "org.freedesktop.Secret.Item.Label") == 0) {
      const char* text = nullptr;
      if ((r = sd_bus_message_read(call, "v", "s", &text)) < 0) return r;
      label = text;
    } else if ((r = sd_bus_message_skip(call, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(call)) < 0) return r;
  }
  // r is 0 here when the array ended normally.
  if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0) return r;
  const void* value = nullptr;
  std::size_t size = 0;
  const char* session = nullptr;
  const void* parameters = nullptr;
  std::size_t parameterSize = 0;
  const char* contentType = nullptr;
  // Reads the secret in the order of its signature. `value` points into the message and is valid
  // only while the message lives, so it is copied below with its explicit size.
  if ((r = sd_bus_message_enter_container(call, 'r', "oayays")) < 0 ||
      (r = sd_bus_message_read(call, "o", &session)) < 0 ||
      (r = sd_bus_message_read_array(call, 'y', &parameters, &parameterSize)) < 0 ||
      (r = sd_bus_message_read_array(call, 'y', &value, &size)) < 0 ||
      (r = sd_bus_message_read(call, "s", &contentType)) < 0 || (r = sd_bus_message_exit_container(call)) < 0) {
    return r;
  }
  const std::string account = attributes.count("account") ? attributes["account"] : "?";
  // Printed before the lock check, so a test sees the attempt even when it is refused; "Stored"
  // follows only when the secret was kept.
  std::printf("CreateItem %s\n", account.c_str());
  if (keyring.locked) return sd_bus_reply_method_errorf(call, kIsLocked, "the keyring is locked");
  std::string secret(static_cast<const char*>(value), size);
  Item* stored = nullptr;
  for (auto& item : keyring.items) {
    // Replacing needs exactly equal attributes, unlike the subset test in matches(). {service=a}
    // does not overwrite {service=a, account=b} but becomes an item of its own. The call's last
    // argument, a boolean, is not read.
    if (!item->deleted && item->attributes == attributes) stored = item.get();
  }
  if (stored) {
    stored->secret = secret;
    stored->label = label;
  } else {
    stored = &addItem(attributes, label, secret);
  }
  std::printf("Stored %s\n", account.c_str());
  // Creation is finished at this point, so the prompt path is "/", the bus's way to say none.
  return sd_bus_reply_method_return(call, "oo", stored->path.c_str(), "/");
}

int collectionLocked(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", keyring.locked ? 1 : 0);
}

int collectionLabel(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "Login");
}

// Used for both the real path and the alias. Its handlers take no user data and work on the global
// keyring, so both show the same state.
const sd_bus_vtable collectionVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateItem", "a{sv}(oayays)b", "oo", onCreateItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Locked", "b", collectionLocked, 0, 0),
    SD_BUS_PROPERTY("Label", "s", collectionLabel, 0, 0),
    SD_BUS_VTABLE_END,
};

// Does nothing once the first slot is taken. This allows calls both at startup and from each
// completed creation prompt: two clients may each have opened one before a keyring existed.
void registerCollection() {
  if (keyring.collectionSlots[0]) return;
  sd_bus_add_object_vtable(keyring.bus, &keyring.collectionSlots[0], kCollectionPath,
                           "org.freedesktop.Secret.Collection", collectionVTable, nullptr);
  sd_bus_add_object_vtable(keyring.bus, &keyring.collectionSlots[1], kAliasPath, "org.freedesktop.Secret.Collection",
                           collectionVTable, nullptr);
}

// MARK: The service

int onOpenSession(sd_bus_message* call, void*, sd_bus_error*) {
  const char* algorithm = nullptr;
  int r = sd_bus_message_read(call, "s", &algorithm);
  if (r < 0) return r;
  std::printf("OpenSession %s\n", algorithm);
  // A refused algorithm gets an error reply, from which a client can fall back to "plain".
  if (std::strcmp(algorithm, "plain") != 0) {
    return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.NotSupported", "only plain");
  }
  // All clients share the one session object registered in main.
  return sd_bus_reply_method_return(call, "vo", "s", "", kSessionPath);
}

int onCreateCollection(sd_bus_message* call, void*, sd_bus_error*) {
  int r = sd_bus_message_skip(call, "a{sv}");
  const char* alias = nullptr;
  if (r < 0 || (r = sd_bus_message_read(call, "s", &alias)) < 0) return r;
  std::printf("CreateCollection %s\n", alias);
  // An existing keyring is returned at once, with "/" for no prompt.
  if (keyring.collectionExists) return sd_bus_reply_method_return(call, "oo", kCollectionPath, "/");
  // A new keyring needs a password: the user is asked for one.
  Prompt& prompt = newPrompt(PromptKind::createCollection, {});
  // The collection path is "/" because nothing exists yet; the client learns the real path from
  // the prompt's Completed signal.
  return sd_bus_reply_method_return(call, "oo", "/", prompt.path.c_str());
}

int onSearchItems(sd_bus_message* call, void*, sd_bus_error*) {
  std::map<std::string, std::string> wanted;
  const int r = readAttributes(call, wanted);
  if (r < 0) return r;
  std::vector<std::string> found;
  for (const auto& item : keyring.items) {
    if (matches(*item, wanted)) found.push_back(item->path);
  }
  std::printf("SearchItems %zu\n", found.size());
  const std::vector<std::string> none;
  // The reply lists unlocked items first and locked ones second. Since the lock covers the whole
  // keyring, the matches all go into one of the two arrays: two matches in a locked keyring give
  // an empty first array and two paths in the second.
  return keyring.locked ? replyPaths(call, none, &found, nullptr) : replyPaths(call, found, &none, nullptr);
}

int onUnlock(sd_bus_message* call, void*, sd_bus_error*) {
  char** objects = nullptr;
  const int r = sd_bus_message_read_strv(call, &objects);
  if (r < 0) return r;
  std::vector<std::string> paths;
  for (char** object = objects; object && *object; ++object) {
    // sd-bus hands over the string array, so each string is copied and freed here and the array
    // itself after the loop.
    paths.emplace_back(*object);
    std::free(*object);
  }
  std::free(objects);
  std::printf("Unlock\n");
  // Nothing to unlock: the given paths are returned as unlocked, without a check that they exist,
  // and no prompt is opened.
  if (!keyring.locked) return replyPaths(call, paths, nullptr, "/");
  Prompt& prompt = newPrompt(PromptKind::unlock, paths);
  // No path counts as unlocked yet. The prompt remembers them and returns them with its Completed
  // signal.
  return replyPaths(call, {}, nullptr, prompt.path.c_str());
}

int onGetSecrets(sd_bus_message* call, void*, sd_bus_error*) {
  char** wanted = nullptr;
  int r = sd_bus_message_read_strv(call, &wanted);
  if (r < 0) return r;
  std::printf("GetSecrets\n");
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{o(oayays)}");
  for (char** path = wanted; path && *path; ++path) {
    for (const auto& item : keyring.items) {
      // Paths that are unknown, deleted or locked are left out of the reply and cause no error, so
      // a client may get fewer secrets than it asked for, or an empty dictionary.
      if (item->deleted || item->path != *path || keyring.locked) continue;
      if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "o(oayays)");
      if (r >= 0) r = sd_bus_message_append(reply, "o", item->path.c_str());
      if (r >= 0) r = appendSecret(reply, *item);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    // Outside the inner loop, so that a path without an item is freed too.
    std::free(*path);
  }
  std::free(wanted);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int onReadAlias(sd_bus_message* call, void*, sd_bus_error*) {
  const char* name = nullptr;
  const int r = sd_bus_message_read(call, "s", &name);
  if (r < 0) return r;
  // Until the keyring exists even "default" is answered with "/", which tells the client to create
  // a collection.
  const bool known = keyring.collectionExists && std::strcmp(name, "default") == 0;
  return sd_bus_reply_method_return(call, "o", known ? kCollectionPath : "/");
}

int serviceCollections(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "o");
  if (r >= 0 && keyring.collectionExists) r = sd_bus_message_append(reply, "o", kCollectionPath);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// The session holds no state and stays registered, so other clients can go on using it.
int onSessionClose(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

const sd_bus_vtable serviceVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenSession", "sv", "vo", onOpenSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CreateCollection", "a{sv}s", "oo", onCreateCollection, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SearchItems", "a{ss}", "aoao", onSearchItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unlock", "ao", "aoo", onUnlock, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSecrets", "aoo", "a{o(oayays)}", onGetSecrets, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ReadAlias", "s", "o", onReadAlias, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Collections", "ao", serviceCollections, 0, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable sessionVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onSessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Runs from the event loop through a signalfd, not as a real signal handler, so printing and
// sending messages are allowed here. The answer goes to the prompts open at this moment and is not
// kept for later ones: a test should see the "Prompt" line before it sends the signal.
int onAnswerSignal(sd_event_source*, const struct signalfd_siginfo* info, void*) {
  const bool yes = info->ssi_signo == SIGUSR2;
  for (auto& prompt : keyring.prompts) {
    if (prompt->asking) answer(*prompt, yes);
  }
  return 0;
}

// Ends sd_event_loop with code 0, so main can still flush the bus and return normally.
int onTerminate(sd_event_source* source, const struct signalfd_siginfo*, void*) {
  return sd_event_exit(sd_event_source_get_event(source), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each line out as it is printed. Into a pipe, stdout would otherwise be
  // buffered in blocks, and a test waiting for "ready" would not see it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  sigset_t handled;
  sigemptyset(&handled);
  for (const int number : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&handled, number);
  // sd-event takes signals through a signalfd and needs them blocked. Doing so before the rest of
  // the setup keeps an early signal pending, where its default action would end the process.
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  sd_event* event = nullptr;
  if (sd_event_default(&event) < 0 || sd_bus_open_user(&keyring.bus) < 0) {
    std::fprintf(stderr, "kelvarin-fake-secret-service: no bus\n");
    return 1;
  }
  struct Preset {
    std::string service, account, secret;
  };
  // Collected first and added after the parsing, so the items appear once the collection is
  // registered, whatever the order of the options.
  std::vector<Preset> presets;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--locked") {
      keyring.collectionExists = true;
      keyring.locked = true;
    } else if (option == "--item" && i + 3 < argc) {
      // The check above guarantees three more arguments. With argc 5 and i 1, 1 + 3 < 5 holds and
      // argv[2] to argv[4] are read; with one argument less the option is reported as unknown.
      presets.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      keyring.collectionExists = true;
      i += 3;
    } else {
      std::fprintf(stderr, "kelvarin-fake-secret-service: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (keyring.collectionExists) registerCollection();
  for (const auto& preset : presets) {
    addItem({{"service", preset.service}, {"account", preset.account}}, "preset", preset.secret);
  }
  for (const int number : {SIGUSR1, SIGUSR2}) sd_event_add_signal(event, nullptr, number, onAnswerSignal, nullptr);
  for (const int number : {SIGTERM, SIGINT}) sd_event_add_signal(event, nullptr, number, onTerminate, nullptr);
  // The well-known name is requested after the objects are in place, and "ready" is printed last,
  // so a client that waits for either finds a complete service.
  if (sd_bus_add_object_vtable(keyring.bus, nullptr, kServicePath, "org.freedesktop.Secret.Service", serviceVTable,
                               nullptr) < 0 ||
      sd_bus_add_object_vtable(keyring.bus, nullptr, kSessionPath, "org.freedesktop.Secret.Session", sessionVTable,
                               nullptr) < 0 ||
      sd_bus_request_name(keyring.bus, "org.freedesktop.secrets", 0) < 0 ||
      sd_bus_attach_event(keyring.bus, event, 0) < 0) {
    std::fprintf(stderr, "kelvarin-fake-secret-service: cannot serve\n");
    return 1;
  }
  std::printf("ready\n");
  const int result = sd_event_loop(event);
  // Sends what is still queued before closing, so a reply or signal from just before the end is
  // not lost.
  sd_bus_flush_close_unref(keyring.bus);
  sd_event_unref(event);
  return result < 0 ? 1 : 0;
}
