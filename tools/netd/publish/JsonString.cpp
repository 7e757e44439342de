// korvo-netd writes its JSON strings with the escaper of the korvo host, the
// one home of that rule (every byte JSON does not take as it is escaped,
// bytes that are not UTF-8 as \u00XX): its source is compiled into this
// library from where it lives.
#include "../../korvo/JsonText.cpp"
