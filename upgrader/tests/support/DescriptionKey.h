#pragma once

#include <string>

// A fresh Ed25519 key pair in PEM form, as an update publisher keeps the private half (the reference
// server signs with it) and an installation the public one ("descriptionKey").
struct DescriptionKey {
    std::string privatePem;
    std::string publicPem;

    static DescriptionKey Generate();
};
