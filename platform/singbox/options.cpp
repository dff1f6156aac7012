// The options document: its blocks read strictly, the component lists
// through the registries.
#include "platform/singbox/options.h"

#include <fmt/format.h>

#include "platform/singbox/registry.h"

namespace singbox {

using nlohmann::json;

namespace {

// Takes the dial keys from the caller's reader and leaves the rest, so the caller must still call
// Finish. Each chained assignment stops at the first error, because an Error is true when it holds
// one.
base::Error sbReadDial(ObjectReader& r, DialOptions* d) {
  base::Error e;
  if ((e = r.Str("detour", &d->detour)) || (e = r.U32("routing_mark", &d->routingMark)) ||
      (e = r.Duration("connect_timeout", &d->connectTimeout)) || (e = r.Str("bind_interface", &d->bindInterface)))
    return e;
  // Either a plain string naming the server or an object with "server" and "strategy".
  if (const json* v = r.Take("domain_resolver")) {
    if (v->is_string()) {
      d->domainResolver = v->get<std::string>();
    } else {
      auto dr = ObjectReader::Of(*v, r.Path("domain_resolver"));
      if (!dr) return dr.error();
      // Read so that its type is checked and Finish accepts the key; DialOptions keeps only the
      // server's name.
      std::string strategy;
      if ((e = dr->Str("server", &d->domainResolver)) || (e = dr->Str("strategy", &strategy)) || (e = dr->Finish()))
        return e;
    }
  }
  return {};
}

// Leaves out empty and zero fields. They are the defaults of DialOptions, so a later decode gives
// the same values.
void sbWriteDial(const DialOptions& d, json& o) {
  if (!d.detour.empty()) o["detour"] = d.detour;
  if (d.routingMark) o["routing_mark"] = d.routingMark;
  if (!d.domainResolver.empty()) o["domain_resolver"] = d.domainResolver;
  if (!d.connectTimeout.empty()) o["connect_timeout"] = d.connectTimeout;
  if (!d.bindInterface.empty()) o["bind_interface"] = d.bindInterface;
}

// For each entry the type is read first, since it selects the registry entry that reads the
// remaining keys. All steps share one reader, and the first error ends the whole list.
base::Result<std::vector<OutboundOptions>> sbReadOutbounds(const json& list, const Registries& reg) {
  if (!list.is_array()) return base::NewError("outbounds: want a list");
  std::vector<OutboundOptions> out;
  std::set<std::string> tags;
  for (size_t i = 0; i < list.size(); ++i) {
    auto r = ObjectReader::Of(list[i], fmt::format("outbounds[{}]", i));
    if (!r) return r.error();
    OutboundOptions o;
    base::Error e;
    if ((e = r->Str("type", &o.type)) || (e = r->Str("tag", &o.tag))) return e;
    const OutboundType* t = reg.Outbound(o.type);
    if (!t) {
      return base::Errorf("{}: unknown outbound type {:?} (registered: {})", r->Path("type"), o.type,
                          fmt::join(reg.Types("outbound"), ", "));
    }
    // Dial keys are taken only for types that dial. On another type they stay in the reader, and
    // unless its decode takes them Finish refuses them as unknown.
    if (t->dials && (e = sbReadDial(*r, &o.dial))) return e;
    // The type's own decode takes its keys from the same reader and returns the settings struct,
    // which the entry then holds as an untyped pointer.
    auto s = t->decode(*r);
    if (!s) return s.error();
    o.settings = std::move(*s);
    // Must follow every read of this entry, as it refuses the keys that nothing has taken.
    if ((e = r->Finish())) return e;
    // Untagged outbounds may repeat; only a non-empty tag must be unique. With the tags "a", "",
    // "", "a" the error names outbounds[3].tag, the later of the two.
    if (!o.tag.empty() && !tags.insert(o.tag).second) return base::Errorf("{}: duplicate tag", r->Path("tag"));
    out.push_back(std::move(o));
  }
  return out;
}

// Unlike an outbound, an inbound has the same fields whatever its type, so the registry is only
// asked whether the name exists.
base::Result<std::vector<InboundOptions>> sbReadInbounds(const json& list, const Registries& reg) {
  if (!list.is_array()) return base::NewError("inbounds: want a list");
  std::vector<InboundOptions> out;
  for (size_t i = 0; i < list.size(); ++i) {
    auto r = ObjectReader::Of(list[i], fmt::format("inbounds[{}]", i));
    if (!r) return r.error();
    InboundOptions o;
    base::Error e;
    if ((e = r->Str("type", &o.type)) || (e = r->Str("tag", &o.tag))) return e;
    if (!reg.HasInbound(o.type))
      return base::Errorf("{}: unknown inbound type {:?} (registered: {})", r->Path("type"), o.type,
                          fmt::join(reg.Types("inbound"), ", "));
    if ((e = r->Str("listen", &o.listen)) || (e = r->U16("listen_port", &o.listenPort))) return e;
    // Kept as raw JSON without a check of its shape; it stays null when the key is absent, which
    // EncodeOptions relies on to leave it out.
    r->Raw("users", &o.users);
    if ((e = r->Finish())) return e;
    out.push_back(std::move(o));
  }
  return out;
}

// Lists of component kinds this client registers no type of.
base::Error sbRefuseEmptyKind(const json& list, std::string_view key, std::string_view kind) {
  // An empty list passes, so a document may carry the key as long as it lists nothing.
  if (!list.is_array()) return base::Errorf("{}: want a list", key);
  // The body returns on its first pass, so the error names element 0 and an empty list falls
  // through to success. Under "endpoints", [{"type":"x"}] gives: endpoints[0].type: unknown
  // endpoint type "x" (registered: none).
  for (size_t i = 0; i < list.size(); ++i) {
    // The type is fetched only once it is known to be a string, because get would throw on another
    // kind. An element without a usable type is reported with an empty one.
    std::string type = list[i].is_object() && list[i].contains("type") && list[i]["type"].is_string()
                           ? list[i]["type"].get<std::string>()
                           : "";
    return base::Errorf("{}[{}].type: unknown {} type {:?} (registered: none)", key, i, kind, type);
  }
  return {};
}

// Reads the typed keys first, then gathers the remaining known keys as raw JSON in extra, for the
// block and for each server. The final Finish calls refuse what is left.
base::Result<DNSOptions> sbReadDNS(const json& v, const Registries& reg) {
  auto r = ObjectReader::Of(v, "dns");
  if (!r) return r.error();
  DNSOptions d;
  base::Error e;
  if ((e = r->Str("final", &d.final)) || (e = r->Str("strategy", &d.strategy))) return e;
  r->Raw("rules", &d.rules);
  // A missing list is accepted and leaves servers empty; a value that is not a list is an error.
  if (const json* s = r->Take("servers")) {
    if (!s->is_array()) return base::NewError("dns.servers: want a list");
    for (size_t i = 0; i < s->size(); ++i) {
      auto sr = ObjectReader::Of((*s)[i], fmt::format("dns.servers[{}]", i));
      if (!sr) return sr.error();
      DNSServerOptions o;
      if ((e = sr->Str("type", &o.type)) || (e = sr->Str("tag", &o.tag)) || (e = sr->Str("server", &o.server)) ||
          (e = sr->U16("server_port", &o.serverPort)) || (e = sr->Str("detour", &o.detour)))
        return e;
      if (!reg.HasDNSTransport(o.type))
        return base::Errorf("{}: unknown DNS server type {:?} (registered: {})", sr->Path("type"), o.type,
                            fmt::join(reg.Types("dns"), ", "));
      // These keys are carried unchecked. A null counts as absent, so extra stays null, not an
      // empty object, when none is given; the first assignment turns it into an object.
      for (const char* k : {"path", "predefined", "domain_resolver"}) {
        json x;
        sr->Raw(k, &x);
        if (!x.is_null()) o.extra[k] = x;
      }
      if ((e = sr->Finish())) return e;
      d.servers.push_back(std::move(o));
    }
  }
  for (const char* k : {"disable_cache", "disable_expire", "independent_cache", "cache_capacity", "reverse_mapping",
                        "client_subnet"}) {
    json x;
    r->Raw(k, &x);
    if (!x.is_null()) d.extra[k] = x;
  }
  if ((e = r->Finish())) return e;
  return d;
}

base::Result<RouteOptions> sbReadRoute(const json& v) {
  auto r = ObjectReader::Of(v, "route");
  if (!r) return r.error();
  RouteOptions o;
  base::Error e;
  if ((e = r->Str("final", &o.final)) || (e = r->Bool("auto_detect_interface", &o.autoDetectInterface)) ||
      (e = r->U32("default_mark", &o.defaultMark)))
    return e;
  r->Raw("rules", &o.rules);
  r->Raw("rule_set", &o.ruleSet);
  r->Raw("geoip", &o.geoip);
  r->Raw("geosite", &o.geosite);
  // Both forms end in one DomainResolver; the string form leaves its strategy empty. The optional
  // is set only when the key is present.
  if (const json* dr = r->Take("default_domain_resolver")) {
    DomainResolver d;
    if (dr->is_string()) {
      d.server = dr->get<std::string>();
    } else {
      auto rr = ObjectReader::Of(*dr, r->Path("default_domain_resolver"));
      if (!rr) return rr.error();
      if ((e = rr->Str("server", &d.server)) || (e = rr->Str("strategy", &d.strategy)) || (e = rr->Finish())) return e;
    }
    o.defaultDomainResolver = d;
  }
  if ((e = r->Finish())) return e;
  return o;
}

}  // namespace

base::Result<Options> DecodeOptions(std::string_view documentText, const Registries& reg) {
  // The last argument turns exceptions off, so malformed text yields a discarded value, which must
  // be tested before the document is used.
  json doc = json::parse(documentText, nullptr, false);
  if (doc.is_discarded()) return base::NewError("document: not valid JSON");
  return DecodeOptions(doc, reg);
}

// Blocks are read in the order of this code, not of the document, and the first error is returned,
// so a document with several mistakes reports one at a time. An optional block that is absent
// stays unset, which differs from one that is present with defaults. The empty root path lets
// nested paths start with the block's name.
base::Result<Options> DecodeOptions(const json& doc, const Registries& reg) {
  auto r = ObjectReader::Of(doc, "");
  if (!r) return r.error();
  Options o;
  base::Error e;
  if ((e = r->Str("$schema", &o.schema))) return e;
  if (const json* v = r->Take("log")) {
    auto lr = ObjectReader::Of(*v, "log");
    if (!lr) return lr.error();
    LogOptions l;
    if ((e = lr->Bool("disabled", &l.disabled)) || (e = lr->Str("level", &l.level)) ||
        (e = lr->Str("output", &l.output)) || (e = lr->Bool("timestamp", &l.timestamp)) || (e = lr->Finish()))
      return e;
    // Stored only after Finish has accepted the block, so nothing is kept from a refused one.
    o.log = l;
  }
  if (const json* v = r->Take("dns")) {
    auto d = sbReadDNS(*v, reg);
    if (!d) return d.error();
    o.dns = std::move(*d);
  }
  if (const json* v = r->Take("ntp")) {
    auto nr = ObjectReader::Of(*v, "ntp");
    if (!nr) return nr.error();
    NTPOptions n;
    // The dial keys are accepted here and checked for type, but NTPOptions has no place for them
    // and the values end with this block.
    DialOptions dial;
    if ((e = nr->Bool("enabled", &n.enabled)) || (e = nr->Str("server", &n.server)) ||
        (e = nr->U16("server_port", &n.serverPort)) || (e = nr->Duration("interval", &n.interval)) ||
        (e = nr->Bool("write_to_system", &n.writeToSystem)) || (e = sbReadDial(*nr, &dial)) || (e = nr->Finish()))
      return e;
    o.ntp = n;
  }
  if (const json* v = r->Take("inbounds")) {
    auto in = sbReadInbounds(*v, reg);
    if (!in) return in.error();
    o.inbounds = std::move(*in);
  }
  // A document without outbounds decodes to an empty list; that is no error here.
  if (const json* v = r->Take("outbounds")) {
    auto out = sbReadOutbounds(*v, reg);
    if (!out) return out.error();
    o.outbounds = std::move(*out);
  }
  if (const json* v = r->Take("route")) {
    auto rt = sbReadRoute(*v);
    if (!rt) return rt.error();
    o.route = std::move(*rt);
  }
  // The test of v comes first, so an absent key skips the call and leaves e unset.
  if (const json* v = r->Take("endpoints"); v && (e = sbRefuseEmptyKind(*v, "endpoints", "endpoint"))) return e;
  if (const json* v = r->Take("services"); v && (e = sbRefuseEmptyKind(*v, "services", "service"))) return e;
  if (const json* v = r->Take("certificate_providers");
      v && (e = sbRefuseEmptyKind(*v, "certificate_providers", "certificate_provider")))
    return e;
  for (const char* k : {"http_clients", "network_namespaces"}) {
    const json* v = r->Take(k);
    // For a null, an empty list or an empty object empty() is true, so these pass; a number or a
    // filled container is refused.
    if (v && !v->empty()) return base::Errorf("{}: not supported by this client", k);
  }
  r->Raw("experimental", &o.experimental);
  r->Raw("certificate", &o.certificate);
  // Has to stay after the last Take and Raw above: a key read later than this would be refused as
  // unknown.
  if ((e = r->Finish())) return e;
  return o;
}

// The inverse of DecodeOptions for the fields it writes. Most fields at their default are left
// out, so the result can be shorter than the document first read, while a block that was present
// is written even if all its fields are defaults.
json EncodeOptions(const Options& o) {
  // Outbounds are encoded through the default registries, whichever ones decoded them. A type not
  // found there keeps only its type and tag.
  const auto reg = DefaultRegistries();
  json doc = json::object();
  if (!o.schema.empty()) doc["$schema"] = o.schema;
  if (o.log) {
    json l = {{"disabled", o.log->disabled}};
    if (!o.log->level.empty()) l["level"] = o.log->level;
    if (!o.log->output.empty()) l["output"] = o.log->output;
    if (o.log->timestamp) l["timestamp"] = true;
    doc["log"] = l;
  }
  if (o.dns) {
    // Starts from the raw keys and adds the typed ones after, so a typed field wins where both
    // hold the same key. The is_object test covers an extra that is still null.
    json d = o.dns->extra.is_object() ? o.dns->extra : json::object();
    json servers = json::array();
    for (const auto& s : o.dns->servers) {
      json x = s.extra.is_object() ? s.extra : json::object();
      x["type"] = s.type;
      if (!s.tag.empty()) x["tag"] = s.tag;
      if (!s.server.empty()) x["server"] = s.server;
      // Port 0 stands for a port that was not given, so it is not written.
      if (s.serverPort) x["server_port"] = s.serverPort;
      if (!s.detour.empty()) x["detour"] = s.detour;
      servers.push_back(x);
    }
    d["servers"] = servers;
    if (!o.dns->final.empty()) d["final"] = o.dns->final;
    if (!o.dns->strategy.empty()) d["strategy"] = o.dns->strategy;
    if (!o.dns->rules.is_null()) d["rules"] = o.dns->rules;
    doc["dns"] = d;
  }
  if (o.ntp) {
    json n = {{"enabled", o.ntp->enabled}};
    if (!o.ntp->server.empty()) n["server"] = o.ntp->server;
    if (o.ntp->serverPort) n["server_port"] = o.ntp->serverPort;
    if (!o.ntp->interval.empty()) n["interval"] = o.ntp->interval;
    if (o.ntp->writeToSystem) n["write_to_system"] = true;
    doc["ntp"] = n;
  }
  if (!o.inbounds.empty()) {
    json in = json::array();
    for (const auto& i : o.inbounds) {
      json x = {{"type", i.type}};
      if (!i.tag.empty()) x["tag"] = i.tag;
      if (!i.listen.empty()) x["listen"] = i.listen;
      if (i.listenPort) x["listen_port"] = i.listenPort;
      if (!i.users.is_null()) x["users"] = i.users;
      in.push_back(x);
    }
    doc["inbounds"] = in;
  }
  // Written even when empty, unlike inbounds, so a reader of the result can count on the list
  // being there.
  json outs = json::array();
  for (const auto& ob : o.outbounds) {
    json x = {{"type", ob.type}};
    if (!ob.tag.empty()) x["tag"] = ob.tag;
    const OutboundType* t = reg->Outbound(ob.type);
    if (t && t->dials) sbWriteDial(ob.dial, x);
    // encode receives an untyped pointer, so ob.type must still name the type whose decode made
    // these settings; changing one without the other would read the wrong struct.
    if (t && ob.settings) t->encode(ob.settings.get(), x);
    outs.push_back(x);
  }
  doc["outbounds"] = outs;
  if (o.route) {
    json rt = json::object();
    if (!o.route->final.empty()) rt["final"] = o.route->final;
    if (!o.route->rules.is_null()) rt["rules"] = o.route->rules;
    if (!o.route->ruleSet.is_null()) rt["rule_set"] = o.route->ruleSet;
    if (o.route->autoDetectInterface) rt["auto_detect_interface"] = true;
    if (o.route->defaultMark) rt["default_mark"] = o.route->defaultMark;
    if (o.route->defaultDomainResolver) {
      // Always the object form, even where the document had a plain string; both decode to the
      // same value.
      json dr = {{"server", o.route->defaultDomainResolver->server}};
      if (!o.route->defaultDomainResolver->strategy.empty()) dr["strategy"] = o.route->defaultDomainResolver->strategy;
      rt["default_domain_resolver"] = dr;
    }
    doc["route"] = rt;
  }
  // Null marks an absent block, while an empty object is kept and written back.
  if (!o.experimental.is_null()) doc["experimental"] = o.experimental;
  if (!o.certificate.is_null()) doc["certificate"] = o.certificate;
  return doc;
}

}  // namespace singbox
