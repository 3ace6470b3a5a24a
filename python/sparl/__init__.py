"""Operator library (the parts this package uses): operators made from an implementation class and
its JSON Schema (draft-04) description, and documentation strings written from those schemas."""
