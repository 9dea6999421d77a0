corvanta_module(tokenizer DEPS corvanta_json)
